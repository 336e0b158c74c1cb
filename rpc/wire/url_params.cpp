/*
 * Turns the raw text of URL arguments into typed values or into a 400 reply with a plain-text
 * reason. The mask query is cut at "&" and "=", each piece is form-decoded, and the coordinates
 * then go through the float parser, whose error text ends up in the reply. The font route's
 * segments arrive already decoded and are only checked for UTF-8. Nothing is shared between calls.
 */
#include "rpc/wire/url_params.h"
#include "base/text/ascii.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace velumi::rpc::wire {

namespace {

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char holding a non-ASCII byte can have.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional point (at least one digit in all), then an
// optional exponent with at least one digit.
bool is_decimal_literal(std::string_view s) {
  // The digit count runs across the point, so "5." and ".5" pass while "." alone does not.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    // "1e" and "1e+" are refused here; std::from_chars would instead read the "1" and stop before
    // the "e".
    if (exponent_digits == 0) return false;
  }
  // Anything left over, such as a blank or a unit after the number, makes the text no literal.
  return i == s.size();
}

// The path names the offending parameter. It is empty when the message already names it, as for a
// duplicate, and then the extra colon is left out.
ParamRejection query_rejection(std::string_view path, std::string_view message) {
  if (path.empty()) return {400, fmt::format("Failed to deserialize query string: {}", message)};
  return {400, fmt::format("Failed to deserialize query string: {}: {}", path, message)};
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 &&
               text::hex_digit_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is a single byte, so a multi-byte
      // UTF-8 character is put together over several rounds.
      out += static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2]));
      // Steps over the two hex digits; the loop's own increment passes the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<float, std::string> parse_float_text(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    // Only one sign is taken off, so "+-5" leaves "-5", which is no decimal literal and is
    // refused. Removing the sign is also needed because std::from_chars does not accept a leading
    // "+".
    body.remove_prefix(1);
  }
  float magnitude = 0.0f;
  // The words are matched before the literal check, which accepts only texts that have digits.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    magnitude = std::numeric_limits<float>::infinity();
  } else if (equals_ignoring_case(body, "nan")) {
    magnitude = std::numeric_limits<float>::quiet_NaN();
  } else if (is_decimal_literal(body)) {
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (ec == std::errc::result_out_of_range) {
      // Beyond the float range: through double, whose conversion gives the
      // infinity or the zero (or subnormal) that rounding to nearest gives.
      double wide = 0.0;
      // "1e39" is above the largest float, about 3.4e38, but fits a double, and the narrowing
      // below makes it infinity. "1e-50" becomes zero the same way.
      auto [wide_end, wide_ec] = std::from_chars(body.data(), body.data() + body.size(), wide);
      if (wide_ec == std::errc::result_out_of_range) {
        const bool big = body.find_first_of("eE") == std::string_view::npos ||
                         body[body.find_first_of("eE") + 1] != '-';
        wide = big ? std::numeric_limits<double>::infinity() : 0.0;
      }
      magnitude = static_cast<float>(wide);
    } else if (ec != std::errc() || end != body.data() + body.size()) {
      return std::unexpected("invalid float literal");
    }
  } else {
    return std::unexpected("invalid float literal");
  }
  // The sign goes on last, so it also reaches infinity and zero: "-inf" gives negative infinity
  // and "-0" negative zero.
  return negative ? -magnitude : magnitude;
}

std::expected<PutMaskQuery, ParamRejection> read_put_mask_query(std::string_view query) {
  PutMaskQuery out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // The split comes before the decoding, so a "%26" or "%3D" inside a value stays part of it.
    // Without a further "&", the length is npos and the pair is the whole rest.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as in "x=1&&y=2" or after a trailing "&", are passed over.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    // A name without "=" has an empty value. For a text field that counts as present but empty;
    // for a coordinate the parser refuses it as an empty string.
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));

    // Exactly one of the two pointers is set once the name is recognised; the code below tells
    // text from number by which one it is.
    std::optional<float>* coordinate = nullptr;
    std::optional<std::string>* text = nullptr;
    if (name == "pipeline")
      text = &out.pipeline;
    else if (name == "operation")
      text = &out.operation;
    else if (name == "x")
      coordinate = &out.x;
    else if (name == "y")
      coordinate = &out.y;
    else if (name == "width")
      coordinate = &out.width;
    else if (name == "height")
      coordinate = &out.height;
    else
      continue;  // unknown names are skipped

    // Presence counts, not content, so "pipeline=&pipeline=a" is a duplicate. The test runs before
    // parsing, so a second "x" is reported as a duplicate even if its value is no number.
    const bool seen = coordinate ? coordinate->has_value() : text->has_value();
    if (seen) return std::unexpected(query_rejection("", fmt::format("duplicate field `{}`", name)));
    if (!coordinate) {
      *text = value;
      continue;
    }
    auto number = parse_float_text(value);
    // "x=abc" is answered with "Failed to deserialize query string: x: invalid float literal".
    if (!number) return std::unexpected(query_rejection(name, number.error()));
    *coordinate = *number;
  }
  return out;
}

std::expected<FontFilePath, ParamRejection> read_font_file_path(std::string family, std::string file) {
  // The family is checked first, so it is the one named when both segments are invalid.
  if (!is_valid_utf8(family)) return std::unexpected(ParamRejection{400, "Invalid URL: Invalid UTF-8 in `family`"});
  if (!is_valid_utf8(file)) return std::unexpected(ParamRejection{400, "Invalid URL: Invalid UTF-8 in `file`"});
  return FontFilePath{std::move(family), std::move(file)};
}

}  // namespace velumi::rpc::wire
