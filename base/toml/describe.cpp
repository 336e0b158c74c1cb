/*
 * Turns a parsed TOML value into the short phrase an error message uses for it. describe picks the
 * wording by kind, calls each accessor only under its own kind, and leaves floats to
 * plain_float_text and strings to debug_quoted.
 */
#include "base/toml/describe.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace velumi::toml {

std::string plain_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // fmt's default form is the shortest text that reads back exactly; it may
  // use an exponent, which is spelled out here.
  std::string shortest = fmt::format("{}", value);
  std::string sign;
  std::string_view s = shortest;
  if (s.starts_with('-')) {
    sign = "-";
    s.remove_prefix(1);
  }
  int exponent = 0;
  if (auto e = s.find('e'); e != std::string_view::npos) {
    // stoi reads the sign as well: "1e+20" gives 20 and "1e-07" gives -7.
    exponent = std::stoi(std::string(s.substr(e + 1)));
    s = s.substr(0, e);
  }
  std::string digits;
  int point = static_cast<int>(s.size());
  for (char c : s) {
    if (c == '.') point = static_cast<int>(digits.size());
    else digits.push_back(c);
  }
  // point now counts the digits before the decimal point. For 1e+20 it is 1 + 20 = 21, so "1"
  // gains 20 zeros; for 1e-07 it is 1 - 7 = -6, so six zeros stand between "0." and "1".
  point += exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else out.push_back(c);
    }
  }
  out += '"';
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Boolean: return fmt::format("boolean `{}`", *value.as_bool());
    case ValueKind::Integer: {
      const Integer& i = *value.as_integer();
      if (i.fits_i64() || i.fits_u64()) return fmt::format("integer `{}`", i.to_string());
      // Only integers beyond both 64-bit ranges name their type.
      return fmt::format("integer `{}` as {}", i.to_string(), i.fits_i128() ? "i128" : "u128");
    }
    case ValueKind::Float: return fmt::format("floating point `{}`", plain_float_text(*value.as_float()));
    case ValueKind::String: return "string " + debug_quoted(*value.as_string());
    case ValueKind::Table:
    case ValueKind::DateTime: return "map";
    case ValueKind::Array: return "sequence";
  }
  return "value";
}

}  // namespace velumi::toml
