#pragma once
// The sampling core of multi-scale deformable attention: every query reads
// each head's value map of every feature level at P points placed around its
// reference point or box by learned offsets, and sums the bilinear samples
// weighted by its attention weights.
//
// Shapes: value (b, S, H, hd) with the levels flattened row by row and
// concatenated in `spatial_shapes` order; reference_points (b, Q, C),
// (b, Q, 1, C) or (b, Q, L, C), C = 2 for points (x, y) and 4 for boxes
// (cx, cy, w, h), normalised; offsets (b, Q, H, L, P, 2), x first; weights
// (b, Q, H, L, P). Result (b, Q, H·hd) in value's element type: channel
// k·hd + j is channel j of head k.
//
// Locations and interpolation weights are computed in F32; samples, products
// and sums stay in value's element type. On the CPU an F32 value is read by a
// fused loop straight from its (b, S, H, hd) layout; elsewhere the levels are
// sampled one by one through `bilinear_sample`.

#include <cstdint>
#include <span>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"

namespace velumi::ml {

struct SpatialShape {
  std::int64_t height = 0;
  std::int64_t width = 0;

  bool operator==(const SpatialShape&) const = default;
};

// Point references move by offset / level size (offsets in pixels of the
// level); box references by offset · box size · offset_scale / n_points.
// Checks, in this order: offsets of rank 6, references of rank 3 or 4, one
// spatial shape per offset level, n_points points, the shapes covering S
// rows exactly, no empty level, at least one level.
Result<at::Tensor> multi_scale_deformable_attention(const at::Tensor& value, const at::Tensor& reference_points,
                                                    const at::Tensor& offsets, const at::Tensor& weights,
                                                    std::span<const SpatialShape> spatial_shapes,
                                                    std::uint64_t n_points, double offset_scale);

// The same computation through the per-level composition of generic tensor
// operations, whatever the device and element type: the path every device
// but the CPU takes, and the reference of the fused loop in tests.
Result<at::Tensor> multi_scale_deformable_attention_composed(const at::Tensor& value,
                                                             const at::Tensor& reference_points,
                                                             const at::Tensor& offsets, const at::Tensor& weights,
                                                             std::span<const SpatialShape> spatial_shapes,
                                                             std::uint64_t n_points, double offset_scale);

}  // namespace velumi::ml
