#pragma once
// Bilinear reading of feature maps at fractional pixel positions, with zeros
// outside the map: what a grid sampler computes in bilinear mode with zero
// padding and unaligned corners, in pixel coordinates (pixel centres at whole
// numbers, the map's edges at −0.5 and n − 0.5; a normalised u maps to
// u·n − 0.5).
//
// Built from generic tensor operations, so they run on any device. On the
// CPU, an F32 map is read by a fused loop that computes the same products and
// sums in the same order, without the per-channel index copies.

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"

namespace velumi::ml {

// Values of flat (N, C, H·W) at whole-number pixels y, x (N, A, B; floating):
// (N, C, A, B), zero where the pixel lies outside the H × W map.
Result<at::Tensor> gather_nchw_at(const at::Tensor& flat, const at::Tensor& y, const at::Tensor& x,
                                  std::int64_t height, std::int64_t width);

// input (N, C, H, W) read at rows y and columns x (N, A, B; F32):
// (N, C, A, B) in input's element type, the four neighbours weighted
// ((c00·gy·gx + c01·gy·fx) + c10·fy·gx) + c11·fy·fx.
Result<at::Tensor> bilinear_sample(const at::Tensor& input, const at::Tensor& y, const at::Tensor& x);

// input (N, C, H, W) resized to height × width by sampling at
// (i + 0.5)·H/height − 0.5 (row 0 for a map of one row), likewise for columns;
// neighbours outside the map count as zero. The same size returns the input
// itself.
Result<at::Tensor> bilinear_resize(const at::Tensor& input, std::int64_t height, std::int64_t width);

}  // namespace velumi::ml
