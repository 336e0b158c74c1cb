/*
 * Writes a double the way Python's repr does. std::to_chars supplies the shortest digits that read
 * back to the same value, and the code then only places the point or the exponent.
 */
#include "llm/jinja/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velumi::llm::jinja {

void append_float_repr(std::string& out, double value) {
  // Handled ahead of the digit code, since neither NaN nor infinity has an exponent to find. NaN
  // is written without a sign.
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest round-trip digits, as d.ddde±x.
  char buffer[40];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  // atoi accepts the leading '+' or '-' of the exponent but needs a terminated string, hence the
  // copy.
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // Python writes positional notation while -4 <= exponent < 16.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // For 0.0001 the exponent is -4, giving three zeros and then the digit.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      // 1500.0 has digits "15" and exponent 3, so two zeros pad it to four places before ".0".
      // 123.45 has more digits than its three integer places and is split instead.
      if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, integer_digits);
        out.push_back('.');
        out.append(digits, integer_digits);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = std::abs(exponent);
  // Python writes at least two exponent digits, as in 1e-05.
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
}

}  // namespace velumi::llm::jinja
