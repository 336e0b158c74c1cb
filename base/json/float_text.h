#pragma once
// Decimal texts of floating-point numbers, each the shortest text that reads
// back to the same value:
//  - f32_text: what the writer puts on the wire for a 32-bit float: plain
//    notation with at least one digit after the point for magnitudes from
//    1e-6 up to (not including) 1e13, exponent form with a signed exponent
//    otherwise (1e+13, 1.5e-7); zero is 0.0 or -0.0.
//  - f64_text: the same rule for a 64-bit float, plain below 1e16.
//  - found_float_text: the text failure messages show for a float that was
//    met where something else was expected: always plain notation, ".0" kept
//    on whole values (3.0, -0.0, 1e39 written out in full).
// Callers decide what a NaN or an infinity becomes (the writer writes null).

#include <string>

namespace velumi::json {

std::string f32_text(float value);
std::string f64_text(double value);
std::string found_float_text(double value);

}  // namespace velumi::json
