#pragma once
// The vertical pass of a separable resize over 8-bit samples: one row of
// floats as the weighted sum of consecutive byte rows.

#include <cstddef>
#include <cstdint>

#include "base/cpu/vector_isa.h"

namespace velumi::image {

// dst[i] = 0 + w[0] · row0[i] + w[1] · row1[i] + … for n values, the rows
// `stride` bytes apart from `first`: each value adds its products one at a
// time in tap order, rounding after every multiply and every add, so every
// instruction set gives the same floats. The `rows_ahead` rows after the
// taps (which must exist) are read next: they may be fetched into the cache
// meanwhile.
void sum_weighted_byte_rows(float* dst, const std::uint8_t* first, std::size_t stride, const float* weights,
                            std::size_t taps, std::size_t n, std::size_t rows_ahead = 0);

// The same on the instructions of `isa` at most, for tests that compare them.
void sum_weighted_byte_rows_on(cpu::VectorIsa isa, float* dst, const std::uint8_t* first, std::size_t stride,
                               const float* weights, std::size_t taps, std::size_t n, std::size_t rows_ahead = 0);

}  // namespace velumi::image
