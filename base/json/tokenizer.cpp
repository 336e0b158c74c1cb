/*
 * Turns JSON text into values by moving one cursor, `pos_`, forward over the bytes. A caller asks
 * `peek_value` what lies ahead and then calls the matching read; for containers it opens a level
 * and loops on `next_element` or `next_member` until they return false. The reads trust that order
 * and step over the first byte without checking it again. `remaining_depth_` and `after_open_`
 * carry the container state between calls, and `scratch_` holds strings that had escapes. Errors
 * leave as a thrown `ReadFailure`, with line and column worked out at that moment from a count of
 * consumed bytes.
 */
#include "base/json/tokenizer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/read_failure.h"
#include "base/text/utf8.h"
#include "base/text/ascii.h"

namespace velumi::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence starting at s[0] (a byte >= 0x80),
// 0 when it is malformed, -1 when the input ends inside it.
int utf8_sequence_length(std::string_view s) {
  // C0 and C1 could only start overlong forms and F5 up would pass U+10FFFF, so they fall through
  // to 0 along with stray continuation bytes.
  const auto b0 = static_cast<unsigned char>(s[0]);
  int n;
  // These bounds apply to the second byte alone. Raising `lo` refuses overlong forms (E0 80 80),
  // and lowering `hi` refuses surrogates after ED and code points above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < n; ++k) {
    // Checked byte by byte, so a wrong byte before the end of the input reports malformed (0)
    // rather than cut short (-1).
    if (static_cast<std::size_t>(k) >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(k)]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return n;
}

}  // namespace

void Tokenizer::position(std::size_t consumed, std::size_t& line, std::size_t& column) const {
  consumed = std::min(consumed, text_.size());
  const std::string_view read = text_.substr(0, consumed);
  line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const auto last_newline = read.rfind('\n');
  column = last_newline == std::string_view::npos ? consumed : consumed - last_newline - 1;
}

void Tokenizer::fail_syntax(std::string_view message, std::size_t consumed) const {
  Error e{Error::Kind::syntax, std::string(message), {}, 0, 0};
  position(consumed, e.line, e.column);
  throw ReadFailure{std::move(e)};
}

void Tokenizer::fail_data(std::string message) const {
  Error e{Error::Kind::data, std::move(message), {}, 0, 0};
  position(pos_, e.line, e.column);
  throw ReadFailure{std::move(e)};
}

void Tokenizer::fail_syntax_here(std::string_view message) {
  skip_blanks();
  // At the end of the input there is no offending byte to include, so the position stays at the
  // end.
  fail_syntax(message, pos_ < text_.size() ? pos_ + 1 : pos_);
}

Tokenizer::Start Tokenizer::peek_value() {
  skip_blanks();
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value", pos_);
  switch (text_[pos_]) {
    case 'n': return Start::null;
    case 't':
    case 'f': return Start::boolean;
    case '"': return Start::string;
    case '[': return Start::array;
    case '{': return Start::object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Start::number;
    default: fail_syntax("expected value", pos_ + 1);
  }
}

void Tokenizer::read_literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value", pos_);
    // The cursor moves before the comparison, so `pos_` already counts the offending byte; places
    // that test without moving pass `pos_ + 1` instead.
    if (text_[pos_++] != expected) fail_syntax("expected ident", pos_);
  }
}

void Tokenizer::read_null() {
  ++pos_;
  read_literal("ull");
}

bool Tokenizer::read_bool() {
  if (text_[pos_++] == 't') {
    read_literal("rue");
    return true;
  }
  read_literal("alse");
  return false;
}

// Checks the grammar by hand while summing the integer digits, and falls back to `from_chars` over
// the same span for fractions, exponents and integers too wide for 64 bits.
Number Tokenizer::read_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) fail_syntax("invalid number", pos_);
  std::uint64_t integer = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
    if (pos_ < text_.size() && is_digit(text_[pos_])) fail_syntax("invalid number", pos_ + 1);
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With
      // 1844674407370955161 read so far, a 5 still fits (the u64 maximum) and a 6 sets the flag.
      // The flag stays set, and the wrapped `integer` is then not used.
      if (integer > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      integer = integer * 10 + digit;
      ++pos_;
    }
  } else {
    fail_syntax("invalid number", pos_ + 1);
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value", pos_);
    if (!is_digit(text_[pos_])) fail_syntax("invalid number", pos_ + 1);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value", pos_);
    if (!is_digit(text_[pos_])) fail_syntax("invalid number", pos_ + 1);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (!is_float && !overflow) {
    if (!negative) return Number::from_u64(integer);
    // An integer zero has no sign, so "-0" becomes a double to keep it.
    if (integer == 0) return Number::from_f64(-0.0);
    // The limit of 2^63 admits the lowest i64. The negation is done in unsigned arithmetic, where
    // it wraps without undefined behaviour: for "-5", 0 - 5 is 2^64 - 5, which converts to -5.
    // Anything lower goes on to the double path.
    if (integer <= std::uint64_t{1} << 63)
      return Number::from_i64(static_cast<std::int64_t>(0 - integer));
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // `from_chars` gives the same code for too large and too small and leaves `value` unchanged, so
  // the literal itself has to decide.
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal exponent of the
    // first significant digit. Underflow reads as a signed zero.
    const std::string_view literal(first, static_cast<std::size_t>(last - first));
    const auto exp_at = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, exp_at);
    long long exponent = 0;
    if (exp_at != std::string_view::npos) {
      std::string_view e = literal.substr(exp_at + 1);
      const bool minus = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
      // The cap keeps an exponent of arbitrary length from overflowing `long long`, and is far
      // beyond what a double can hold.
      for (char c : e) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
      if (minus) exponent = -exponent;
    }
    long long magnitude = 0;  // decimal position of the first significant digit
    const auto point = mantissa.find('.');
    const std::size_t int_len = point == std::string_view::npos ? mantissa.size() : point;
    const std::size_t digits_from = negative ? 1 : 0;
    bool found = false;
    for (std::size_t k = digits_from; k < mantissa.size(); ++k) {
      if (mantissa[k] == '.' || mantissa[k] == '0') continue;
      // Counts as if the number were written 0.d times a power of ten. "1e400" gives 1, and 1 +
      // 400 > 0 is too large; "0.001e-400" gives -2, and -2 - 400 is an underflow. `int_len`
      // includes a minus sign, as does `k`, so the sign cancels out.
      magnitude = k < int_len ? static_cast<long long>(int_len - k) : -static_cast<long long>(k - int_len - 1);
      found = true;
      break;
    }
    if (found && magnitude + exponent > 0) fail_syntax("number out of range", pos_);
    return Number::from_f64(negative ? -0.0 : 0.0);
  }
  if (std::isinf(value)) fail_syntax("number out of range", pos_);
  return Number::from_f64(value);
}

std::uint32_t Tokenizer::read_hex4() {
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a string", pos_);
    const int digit = text::hex_digit_value(text_[pos_++]);
    if (digit < 0) fail_syntax("invalid escape", pos_);
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Expects the backslash to be consumed already, and appends the decoded character to `scratch_`.
void Tokenizer::read_escape() {
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing a string", pos_);
  switch (text_[pos_++]) {
    case '"': scratch_.push_back('"'); return;
    case '\\': scratch_.push_back('\\'); return;
    case '/': scratch_.push_back('/'); return;
    case 'b': scratch_.push_back('\b'); return;
    case 'f': scratch_.push_back('\f'); return;
    case 'n': scratch_.push_back('\n'); return;
    case 'r': scratch_.push_back('\r'); return;
    case 't': scratch_.push_back('\t'); return;
    case 'u': break;
    default: fail_syntax("invalid escape", pos_);
  }
  std::uint32_t cp = read_hex4();
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail_syntax("lone leading surrogate in hex escape", pos_);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (pos_ >= text_.size()) fail_syntax("EOF while parsing a string", pos_);
      if (text_[pos_] != expected) fail_syntax("unexpected end of hex escape", pos_ + 1);
      ++pos_;
    }
    const std::uint32_t low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail_syntax("lone leading surrogate in hex escape", pos_);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch_, cp);
}

// Without escapes the result is a view straight into the input and nothing is copied. With
// escapes, the plain runs between them are copied into `scratch_`, so the next escaped string
// overwrites the result; a caller that needs it longer must copy it first.
std::string_view Tokenizer::read_string() {
  ++pos_;  // the opening quote
  std::size_t segment = pos_;
  bool escaped = false;
  while (true) {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a string", pos_);
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      const std::size_t end = pos_++;
      if (!escaped) return text_.substr(segment, end - segment);
      scratch_.append(text_.substr(segment, end - segment));
      return scratch_;
    }
    if (c == '\\') {
      // Cleared at the first escape alone; clearing at later ones would lose the part already
      // decoded.
      if (!escaped) scratch_.clear();
      escaped = true;
      scratch_.append(text_.substr(segment, pos_ - segment));
      ++pos_;
      read_escape();
      // The next plain run starts after the escape. In `ab\ncd`, "ab" is copied, then the line
      // feed, and "cd" at the closing quote.
      segment = pos_;
    } else if (c < 0x20) {
      fail_syntax("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
    } else if (c >= 0x80) {
      const int n = utf8_sequence_length(text_.substr(pos_));
      // The input ended inside a character, so the whole text counts as examined.
      if (n < 0) fail_syntax("EOF while parsing a string", text_.size());
      if (n == 0) fail_syntax("invalid unicode code point", pos_ + 1);
      pos_ += static_cast<std::size_t>(n);
    } else {
      ++pos_;
    }
  }
}

void Tokenizer::take_level() {
  // The counter starts at 128 and fails on reaching 0, so 127 levels can be open at once. Each
  // successful close must give its level back, or siblings would add up as if nested.
  if (--remaining_depth_ == 0) fail_syntax("recursion limit exceeded", pos_ + 1);
  ++pos_;
  after_open_ = true;
}

void Tokenizer::begin_array() { take_level(); }
void Tokenizer::begin_object() { take_level(); }

bool Tokenizer::next_element() {
  skip_blanks();
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing a list", pos_);
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    ++remaining_depth_;
    // Needed for an empty inner array: in `[[],1]` the flag set by the inner bracket would
    // otherwise still be up, and the outer array would not ask for its comma.
    after_open_ = false;
    return false;
  }
  // The first element has no comma before it. For `[,1]` this returns true and the following
  // `peek_value` refuses the comma.
  if (after_open_) {
    after_open_ = false;
    return true;
  }
  if (c != ',') fail_syntax("expected `,` or `]`", pos_ + 1);
  ++pos_;
  skip_blanks();
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value", pos_);
  // After a comma an element is due, so a closing bracket is caught here, before the next call
  // could take it as a normal end.
  if (text_[pos_] == ']') fail_syntax("trailing comma", pos_ + 1);
  return true;
}

bool Tokenizer::next_member() {
  skip_blanks();
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object", pos_);
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    ++remaining_depth_;
    after_open_ = false;
    return false;
  }
  if (after_open_) {
    after_open_ = false;
  } else {
    if (c != ',') fail_syntax("expected `,` or `}`", pos_ + 1);
    ++pos_;
    skip_blanks();
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value", pos_);
    c = text_[pos_];
    if (c == '}') fail_syntax("trailing comma", pos_ + 1);
  }
  // Covers both the first name and those after a comma, so `read_key` can step over the quote
  // unchecked.
  if (c != '"') fail_syntax("key must be a string", pos_ + 1);
  return true;
}

std::string_view Tokenizer::read_key() { return read_string(); }

void Tokenizer::read_colon() {
  skip_blanks();
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object", pos_);
  if (text_[pos_] != ':') fail_syntax("expected `:`", pos_ + 1);
  ++pos_;
}

void Tokenizer::end_single_member_object() {
  skip_blanks();
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing an object", pos_);
  if (text_[pos_] != '}') fail_syntax("expected value", pos_ + 1);
  ++pos_;
  // This replaces the final `next_member` call, so it must give back the level that `begin_object`
  // took.
  ++remaining_depth_;
  after_open_ = false;
}

// Goes through the same reads as a kept value, so numbers, escapes and UTF-8 are checked too. The
// recursion is bounded because every nested container takes a level first.
void Tokenizer::skip_value() {
  switch (peek_value()) {
    case Start::null: read_null(); return;
    case Start::boolean: read_bool(); return;
    case Start::number: read_number(); return;
    case Start::string: read_string(); return;
    case Start::array:
      begin_array();
      while (next_element()) skip_value();
      return;
    case Start::object:
      begin_object();
      while (next_member()) {
        read_key();
        read_colon();
        skip_value();
      }
      return;
  }
}

void Tokenizer::finish() {
  skip_blanks();
  if (pos_ < text_.size()) fail_syntax("trailing characters", pos_ + 1);
}

}  // namespace velumi::json
