#pragma once
// A JSON number as the reader met it. The form matters to the wire: integer
// members refuse every floating-point form, including whole values written
// with a fraction or exponent (1.0, 1e3) and "-0".

#include <cstdint>

namespace velumi::json {

struct Number {
  enum class Form : std::uint8_t {
    u64,  // no sign, fraction or exponent; fits 64 bits unsigned
    i64,  // negative integer literal that fits 64 bits signed ("-0" excluded)
    f64,  // every other literal: fraction, exponent, "-0", or too large for both
  };
  Form form = Form::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  static Number from_u64(std::uint64_t v) { return {Form::u64, v, 0, 0.0}; }
  static Number from_i64(std::int64_t v) { return {Form::i64, 0, v, 0.0}; }
  static Number from_f64(double v) { return {Form::f64, 0, 0, v}; }

  double as_double() const {
    switch (form) {
      case Form::u64: return static_cast<double>(u);
      case Form::i64: return static_cast<double>(i);
      case Form::f64: return f;
    }
    return f;
  }

  bool operator==(const Number& o) const {
    if (form != o.form) return false;
    switch (form) {
      case Form::u64: return u == o.u;
      case Form::i64: return i == o.i;
      case Form::f64: return f == o.f || (f != f && o.f != o.f);
    }
    return false;
  }
};

}  // namespace velumi::json
