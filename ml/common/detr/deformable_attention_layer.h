#pragma once
// The cross-attention of both detection transformers' decoder layers
// ("encoder_attn"): each query samples n_points points around its reference
// box on every feature level of the encoder memory and sums them with
// softmax weights, through `multi_scale_deformable_attention`.

#include <cstdint>
#include <span>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/detr/deformable_attention.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {

struct DeformableAttention {
  Linear sampling_offsets;   // D → 2A, A = heads · levels · points
  Linear attention_weights;  // D → A
  Linear value_proj;         // D → D
  Linear output_proj;        // D → D
  std::int64_t d_model = 0, n_levels = 0, n_heads = 0, n_points = 0;
  double offset_scale = 0.5;

  // "sampling_offsets", "attention_weights", "value_proj", "output_proj", in
  // this order; `heads` must divide `d_model` (the caller's self-attention
  // has checked it).
  static Result<DeformableAttention> load(const WeightStore& weights, std::int64_t d_model, std::int64_t heads,
                                          std::int64_t levels, std::int64_t points, double offset_scale);
  // hidden, pos (B, Q, D); memory (B, S, D); reference (B, Q, 1, 4) boxes.
  // Levels that do not cover S fail with "spatial shapes do not match
  // encoder sequence length: expected {}, got {}" before any projection.
  Result<at::Tensor> forward(const at::Tensor& hidden, const at::Tensor& pos, const at::Tensor& memory,
                             const at::Tensor& reference, std::span<const SpatialShape> levels) const;
};

}  // namespace velumi::ml
