#pragma once
// An instant in UTC with nanosecond resolution, and its RFC 3339 text.
//
// Written as "2024-05-01T12:00:00Z": the fraction appears only when the
// sub-second value is not zero, in 3 digits when it is whole milliseconds,
// else 6 when whole microseconds, else 9 ("…:00.120Z", "…:00.000001Z").
//
// `parse_rfc3339` reads RFC 3339 text with any offset and converts it to UTC.
// Beyond the standard it takes "t" or a space as the date/time separator,
// white space before the offset, the offset written "UTC" in any case, and
// white space after it. A leap second (":60") reads as the next second's
// start plus its fraction; it must fall on the last second of a UTC day.
// Failures carry one of the fixed reasons: "input contains invalid
// characters", "premature end of input", "trailing input", "input is out of
// range", "no possible date and time matching input" (a leap second inside a
// UTC day), "input is not enough for unique date and time" (an offset that
// carries the instant outside UTC years 0000 to 9999).

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velumi {

struct DateTimeError {
  std::string reason;
  bool operator==(const DateTimeError&) const = default;
};

// A civil date and time of day in UTC, the broken-down form of `DateTime`.
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
  bool operator==(const CivilTime&) const = default;
};

class DateTime {
 public:
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  // The Unix epoch, 1970-01-01T00:00:00Z.
  constexpr DateTime() = default;

  // `nanos` beyond one second carries into the seconds.
  static constexpr DateTime from_unix(std::int64_t seconds, std::uint64_t nanos = 0) {
    DateTime t;
    t.seconds_ = seconds + static_cast<std::int64_t>(nanos / kNanosPerSecond);
    t.nanos_ = static_cast<std::uint32_t>(nanos % kNanosPerSecond);
    return t;
  }
  static DateTime from_unix_millis(std::int64_t millis);
  // Fails on a month, day or time field out of its range.
  static std::expected<DateTime, DateTimeError> from_civil(const CivilTime& civil);

  // The system clock, in UTC.
  static DateTime now();

  static std::expected<DateTime, DateTimeError> parse_rfc3339(std::string_view text);

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t subsec_nanos() const { return nanos_; }
  // Milliseconds since the epoch, rounded toward negative infinity.
  std::int64_t unix_millis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }
  CivilTime civil() const;

  std::string to_rfc3339() const;

  auto operator<=>(const DateTime&) const = default;
  bool operator==(const DateTime&) const = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;  // always below one second
};

}  // namespace velumi

template <>
struct fmt::formatter<velumi::DateTime> : fmt::formatter<std::string_view> {
  auto format(const velumi::DateTime& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_rfc3339(), ctx);
  }
};
