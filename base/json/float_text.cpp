#include "base/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace velumi::json {
namespace {

// The shortest round-trip digits of a finite, non-zero magnitude: `digits`
// without leading or trailing zeros and the decimal exponent such that the
// value is 0.d1d2d3... × 10^point (so "1.5" has digits 15 and point 1).
struct Decimal {
  std::string digits;
  int point = 0;
};

template <class F>
Decimal shortest(F magnitude) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const auto e = text.find('e');
  Decimal d;
  for (char c : text.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  d.point = exponent + 1;
  return d;
}

// Plain notation of 0.digits × 10^point, with at least one digit after the point.
std::string plain(const Decimal& d) {
  std::string out;
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out = d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    out += ".0";
  } else {
    out = d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

std::string exponent_form(const Decimal& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  const int exponent = d.point - 1;
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
  return out;
}

template <class F>
std::string wire_text(F value, int plain_limit) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal d = shortest(std::fabs(value));
  // plain from 1e-6 (point -5) up to, not including, 10^plain_limit
  std::string body = (d.point > -6 && d.point <= plain_limit) ? plain(d) : exponent_form(d);
  return std::signbit(value) ? "-" + body : body;
}

}  // namespace

std::string f32_text(float value) { return wire_text(value, 13); }

std::string f64_text(double value) { return wire_text(value, 16); }

std::string found_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::string body = plain(shortest(std::fabs(value)));
  return std::signbit(value) ? "-" + body : body;
}

}  // namespace velumi::json
