/*
 * Converts between an instant, its calendar fields and its RFC 3339 text. The instant is held as
 * floored Unix seconds plus nanoseconds counted forward, so times before 1970 need floor division
 * rather than C++'s truncation. Parsing runs a cursor over the text into a CivilTime, lets
 * from_civil check the fields and convert them as if they were UTC, and only then subtracts the
 * offset. Writing goes the other way, through civil() to the formatted text.
 */
#include "base/time/date_time.h"

#include <chrono>
#include <optional>

namespace velumi {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls last and month lengths follow one formula.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, which the final subtraction brings to day 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, working within the same 400-year eras of 146097 days.
constexpr void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the era's final day:
  // doe 146096 gives 145999 / 365 = 399, where without it 146000 / 365 would give year 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table; from_civil tests it first and
// relies on short-circuiting.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity: -1 by 1000 gives -1, not 0, which leaves a remainder of 999.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

const char* const kInvalid = "input contains invalid characters";
const char* const kTooShort = "premature end of input";
const char* const kTrailing = "trailing input";
const char* const kOutOfRange = "input is out of range";
const char* const kImpossible = "no possible date and time matching input";
const char* const kNotEnough = "input is not enough for unique date and time";

// The instants whose UTC text has a four-digit year, so every parsed value
// writes back as text that reads again.
constexpr std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * 86400;
// Exclusive bound: the last second of year 9999 is one less.
constexpr std::int64_t kEndSecond = days_from_civil(10000, 1, 1) * 86400;

// A cursor over the text; each reader fails with the reason of the first
// character that does not fit.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // An empty optional means success, here and in literal(). On failure the cursor stays on the
  // character that did not fit.
  std::optional<std::string> digits(int count, unsigned& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return kTooShort;
      char c = text_[pos_];
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return std::nullopt;
  }

  std::optional<std::string> literal(char expected) {
    if (at_end()) return kTooShort;
    if (text_[pos_] != expected) return kInvalid;
    ++pos_;
    return std::nullopt;
  }

  void skip_spaces() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                         text_[pos_] == '\r' || text_[pos_] == '\f' || text_[pos_] == '\v'))
      ++pos_;
  }

  // The word must be given in lower case, as only the text is folded. A mismatch consumes nothing.
  bool take_ci(std::string_view word) {
    if (text_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = text_[pos_ + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }

  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Returns from the enclosing function when a reader gives a reason, so later fields are never read
// after a failure.
#define VELUMI_DT_TRY(expr) \
  if (auto reason_ = (expr)) return std::unexpected(DateTimeError{*reason_})

}  // namespace

DateTime DateTime::from_unix_millis(std::int64_t millis) {
  std::int64_t seconds = floor_div(millis, 1000);
  // The remainder is 0 to 999 even for negative input, so the cast to unsigned keeps its value: -1
  // ms becomes second -1 and 999'000'000 ns.
  return from_unix(seconds, static_cast<std::uint64_t>(millis - seconds * 1000) * 1'000'000);
}

std::expected<DateTime, DateTimeError> DateTime::from_civil(const CivilTime& c) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59 || c.nanos >= kNanosPerSecond)
    return std::unexpected(DateTimeError{kOutOfRange});
  std::int64_t days = days_from_civil(c.year, c.month, c.day);
  return from_unix(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second, c.nanos);
}

DateTime DateTime::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t seconds = floor_div(ns, kNanosPerSecond);
  return from_unix(seconds, static_cast<std::uint64_t>(ns - seconds * kNanosPerSecond));
}

CivilTime DateTime::civil() const {
  CivilTime c;
  std::int64_t days = floor_div(seconds_, 86400);
  std::int64_t secs_of_day = seconds_ - days * 86400;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(secs_of_day / 3600);
  c.minute = static_cast<unsigned>(secs_of_day / 60 % 60);
  c.second = static_cast<unsigned>(secs_of_day % 60);
  c.nanos = nanos_;
  return c;
}

std::string DateTime::to_rfc3339() const {
  CivilTime c = civil();
  std::string out;
  // Years outside four digits carry a sign, so the text stays unambiguous.
  if (c.year >= 0 && c.year <= 9999)
    out = fmt::format("{:04}", c.year);
  else
    out = fmt::format("{:+05}", c.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    if (c.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", c.nanos / 1'000'000);
    else if (c.nanos % 1'000 == 0)
      out += fmt::format(".{:06}", c.nanos / 1'000);
    else
      out += fmt::format(".{:09}", c.nanos);
  }
  out += 'Z';
  return out;
}

std::expected<DateTime, DateTimeError> DateTime::parse_rfc3339(std::string_view text) {
  Reader r(text);
  CivilTime c;
  unsigned year = 0;
  VELUMI_DT_TRY(r.digits(4, year));
  c.year = year;
  VELUMI_DT_TRY(r.literal('-'));
  VELUMI_DT_TRY(r.digits(2, c.month));
  VELUMI_DT_TRY(r.literal('-'));
  VELUMI_DT_TRY(r.digits(2, c.day));
  if (r.at_end()) return std::unexpected(DateTimeError{kTooShort});
  if (char sep = r.peek(); sep == 'T' || sep == 't' || sep == ' ')
    r.advance();
  else
    return std::unexpected(DateTimeError{kInvalid});
  VELUMI_DT_TRY(r.digits(2, c.hour));
  VELUMI_DT_TRY(r.literal(':'));
  VELUMI_DT_TRY(r.digits(2, c.minute));
  VELUMI_DT_TRY(r.literal(':'));
  VELUMI_DT_TRY(r.digits(2, c.second));
  if (!r.at_end() && r.peek() == '.') {
    r.advance();
    int count = 0;
    std::uint32_t nanos = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits past the ninth are below the resolution and dropped.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++count;
      r.advance();
    }
    // A point needs at least one digit after it; the reason depends on whether the text ended
    // there.
    if (count == 0) return std::unexpected(DateTimeError{r.at_end() ? kTooShort : kInvalid});
    // Scales a short fraction up to nanoseconds: ".12" reads as 12 with count 2, and seven
    // multiplications make it 120'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
    c.nanos = nanos;
  }

  r.skip_spaces();
  if (r.at_end()) return std::unexpected(DateTimeError{kTooShort});
  std::int64_t offset_seconds = 0;
  char sign = r.peek();
  if (sign == 'Z' || sign == 'z') {
    r.advance();
  } else if (sign == '+' || sign == '-') {
    r.advance();
    unsigned oh = 0, om = 0;
    VELUMI_DT_TRY(r.digits(2, oh));
    VELUMI_DT_TRY(r.literal(':'));
    VELUMI_DT_TRY(r.digits(2, om));
    if (oh > 23 || om > 59) return std::unexpected(DateTimeError{kOutOfRange});
    // Widened to a signed type before the sign is applied, because oh and om are unsigned.
    // "+02:30" gives 9000.
    offset_seconds = (sign == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else if (!r.take_ci("utc")) {
    return std::unexpected(DateTimeError{kInvalid});
  }
  r.skip_spaces();
  if (!r.at_end()) return std::unexpected(DateTimeError{kTrailing});

  // from_civil rejects second 60, so a leap second is converted as 59 and the missing second is
  // added at the end. Second 61 still fails there as out of range.
  bool leap_second = c.second == 60;
  if (leap_second) c.second = 59;
  auto local = from_civil(c);
  if (!local) return local;
  // Local time is ahead of UTC for a positive offset, hence the subtraction. The leap-second test
  // needs this UTC value: 01:59:60+02:00 is valid because it is 23:59:60 in UTC.
  const std::int64_t utc_second = local->unix_seconds() - offset_seconds;
  // A leap second is inserted only as the last second of a UTC day.
  if (leap_second && floor_div(utc_second + 1, 86400) * 86400 != utc_second + 1)
    return std::unexpected(DateTimeError{kImpossible});
  // A local time near either end of year 0000..9999 whose offset carries it
  // past that end names a UTC year the text form cannot write.
  if (utc_second < kFirstSecond || utc_second + (leap_second ? 1 : 0) >= kEndSecond)
    return std::unexpected(DateTimeError{kNotEnough});
  return from_unix(utc_second + (leap_second ? 1 : 0), local->subsec_nanos());
}

}  // namespace velumi
