/*
 * Wraps the sampling core in its learned projections. Loading fixes the sizes and reads the four
 * linear layers; a forward pass derives offsets and weights from the queries and values from the
 * memory, samples, and projects the result. The levels passed to forward must match the loaded
 * n_levels, because the offsets are reshaped with that count and the core compares the two.
 */
#include "ml/common/detr/deformable_attention_layer.h"

#include <ATen/ATen.h>

#include "ml/common/detr/transformer_layers.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml {

Result<DeformableAttention> DeformableAttention::load(const WeightStore& weights, std::int64_t d_model,
                                                      std::int64_t heads, std::int64_t levels, std::int64_t points,
                                                      double offset_scale) {
  // Testing heads first also keeps the remainder from dividing by zero.
  if (heads < 1 || d_model % heads != 0)
    return fail("hidden size {} is not divisible by num_attention_heads {}", d_model, heads);
  // One weight per head, level and point: 8 heads, 3 levels and 4 points give 96 weights and 192
  // offset values, x and y for each.
  const std::int64_t a = heads * levels * points;
  DeformableAttention attention;
  attention.sampling_offsets = VELUMI_TRY_VALUE(load_linear(d_model, 2 * a, weights.at("sampling_offsets")));
  attention.attention_weights = VELUMI_TRY_VALUE(load_linear(d_model, a, weights.at("attention_weights")));
  attention.value_proj = VELUMI_TRY_VALUE(load_linear(d_model, d_model, weights.at("value_proj")));
  attention.output_proj = VELUMI_TRY_VALUE(load_linear(d_model, d_model, weights.at("output_proj")));
  attention.d_model = d_model;
  attention.n_levels = levels;
  attention.n_heads = heads;
  attention.n_points = points;
  attention.offset_scale = offset_scale;
  return attention;
}

Result<at::Tensor> DeformableAttention::forward(const at::Tensor& hidden, const at::Tensor& pos,
                                                const at::Tensor& memory, const at::Tensor& reference,
                                                std::span<const SpatialShape> levels) const {
  if (hidden.dim() != 3 || memory.dim() != 3)
    return fail("deformable attention takes queries and memory of rank 3, got ranks {} and {}", hidden.dim(),
                memory.dim());
  const std::int64_t b = hidden.size(0), q = hidden.size(1), s = memory.size(1);
  std::int64_t covered = 0;
  for (const SpatialShape& level : levels) covered += level.height * level.width;
  if (covered != s) return fail("spatial shapes do not match encoder sequence length: expected {}, got {}", covered, s);
  at::Tensor value, offsets, weights;
  VELUMI_TRY(engine_result([&]() -> Result<void> {
    // The position embedding steers where and how strongly to sample; the memory is projected
    // without it.
    const at::Tensor query = hidden + pos.to(hidden.scalar_type());
    value = value_proj.forward_positions(memory).reshape({b, s, n_heads, d_model / n_heads});
    offsets = sampling_offsets.forward(query).reshape({b, q, n_heads, n_levels, n_points, 2});
    // Levels and points are flattened into one axis before the softmax, so a head's weights sum to
    // 1 over all its samples, 12 for 3 levels of 4 points, and levels compete with each other.
    weights = detr_softmax_f32(attention_weights.forward(query).reshape({b, q, n_heads, n_levels * n_points}))
                  .reshape({b, q, n_heads, n_levels, n_points});
    return {};
  }));
  const at::Tensor sampled = VELUMI_TRY_VALUE(multi_scale_deformable_attention(
      value, reference, offsets, weights, levels, static_cast<std::uint64_t>(n_points), offset_scale));
  // The sampled heads join to exactly d_model channels because load required heads to divide it.
  return tensor_try([&] { return output_proj.forward(sampled); });
}

}  // namespace velumi::ml
