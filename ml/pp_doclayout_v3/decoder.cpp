/*
 * Loads a stack of decoder layers and runs it over a set of queries, turning the last layer's
 * queries into boxes, class logits, masks and a pairwise order matrix. Loading gives each layer
 * its own numbered weight scope. The forward pass carries two values from layer to layer, the
 * query features and the sigmoid-domain boxes, so each layer attends around the boxes that the one
 * before it refined. The output heads run once, after the loop. Failures come back as Result
 * values, and the first one ends the load or the pass without a partial output.
 */
#include "ml/pp_doclayout_v3/decoder.h"

#include <cmath>
#include <optional>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/detr/box_utils.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

Result<PPDocLayoutV3DecoderLayer> load_decoder_layer(const WeightStore& weights, const PPDocLayoutV3Config& c) {
  const auto d = static_cast<std::int64_t>(c.d_model);
  const auto heads = static_cast<std::int64_t>(c.decoder_attention_heads);
  const auto levels = static_cast<std::int64_t>(c.num_feature_levels);
  const auto points = static_cast<std::int64_t>(c.decoder_n_points);
  PPDocLayoutV3DecoderLayer layer;
  layer.self_attn = VELUMI_TRY_VALUE(MultiHeadAttention::load(weights.at("self_attn"), d, heads));
  layer.self_attn_layer_norm = VELUMI_TRY_VALUE(load_layer_norm(d, c.layer_norm_eps, weights.at("self_attn_layer_norm")));
  layer.encoder_attn =
      VELUMI_TRY_VALUE(DeformableAttention::load(weights.at("encoder_attn"), d, heads, levels, points, 0.5));
  layer.encoder_attn_layer_norm =
      VELUMI_TRY_VALUE(load_layer_norm(d, c.layer_norm_eps, weights.at("encoder_attn_layer_norm")));
  // The block gets the layer's own scope, not a child scope as the parts above do, so its weight
  // names sit directly under the layer.
  layer.feed_forward = VELUMI_TRY_VALUE(
      FeedForward::load(weights, d, static_cast<std::int64_t>(c.decoder_ffn_dim), c.decoder_activation_function));
  layer.final_layer_norm = VELUMI_TRY_VALUE(load_layer_norm(d, c.layer_norm_eps, weights.at("final_layer_norm")));
  return layer;
}

// One decoder layer on the queries h with their current boxes r (sigmoid
// domain); returns the layer's output.
Result<at::Tensor> run_decoder_layer(const PPDocLayoutV3DecoderLayer& layer, const at::Tensor& h_in,
                                     const at::Tensor& r, const at::Tensor& pos, const at::Tensor& memory,
                                     std::span<const SpatialShape> shapes) {
  // The position goes in beside h_in instead of being added to it, so the residual sum carries the
  // features alone.
  at::Tensor h = VELUMI_TRY_VALUE(engine_result([&]() -> Result<at::Tensor> {
    return layer.self_attn_layer_norm.forward(h_in + layer.self_attn.forward(h_in, pos));
  }));
  // The extra axis makes the boxes (B, Q, 1, 4): one box per query that serves every feature
  // level.
  const at::Tensor attended = VELUMI_TRY_VALUE(layer.encoder_attn.forward(h, pos, memory, r.unsqueeze(2), shapes));
  return engine_result([&]() -> Result<at::Tensor> {
    at::Tensor x = layer.encoder_attn_layer_norm.forward(h + attended);
    return layer.final_layer_norm.forward(x + layer.feed_forward.forward(x));
  });
}

}  // namespace

Result<GlobalPointer> GlobalPointer::load(const WeightStore& weights, std::int64_t d, std::int64_t head_size) {
  GlobalPointer pointer;
  pointer.dense = VELUMI_TRY_VALUE(load_linear(d, 2 * head_size, weights.at("dense")));
  pointer.head_size = head_size;
  return pointer;
}

// One projection yields both sides of each pair. With head_size 64 the 128 outputs split into
// channels 0 to 63 for the query and 64 to 127 for the key, and the dot products are scaled by
// 1/8.
at::Tensor GlobalPointer::forward(const at::Tensor& o) const {
  const std::int64_t b = o.size(0), q = o.size(1);
  at::Tensor g = dense.forward(o).reshape({b, q, 2, head_size});
  at::Tensor query = g.select(2, 0).contiguous();
  at::Tensor key = g.select(2, 1).contiguous();
  const double scale = 1.0 / std::sqrt(static_cast<double>(head_size));
  at::Tensor scores = at::bmm(query, key.transpose(1, 2)) * scale;
  at::Tensor index = at::arange(q, at::TensorOptions().dtype(at::kLong).device(o.device()));
  // Comparing a column of indices with a row of them broadcasts to (q, q). For q = 3, row 1 is
  // true, true, false, so just the pairs (0,1), (0,2) and (1,2) keep their scores.
  at::Tensor on_or_below = index.view({q, 1}) >= index.view({1, q});
  // The fill value is finite even in half precision, unlike a fill with the lowest double.
  return scores.masked_fill(on_or_below.unsqueeze(0), -10000.0);
}

Result<PPDocLayoutV3Decoder> PPDocLayoutV3Decoder::load(const WeightStore& weights, const PPDocLayoutV3Config& c) {
  PPDocLayoutV3Decoder decoder;
  decoder.layers.reserve(c.decoder_layers);
  for (std::uint64_t k = 0; k < c.decoder_layers; ++k)
    decoder.layers.push_back(VELUMI_TRY_VALUE(load_decoder_layer(weights.at(fmt::format("layers.{}", k)), c)));
  const auto d = static_cast<std::int64_t>(c.d_model);
  decoder.query_pos_head = VELUMI_TRY_VALUE(MlpHead::load(weights.at("query_pos_head"), 4, 2 * d, d, 2));
  return decoder;
}

Result<PPDocLayoutV3Output> PPDocLayoutV3Decoder::forward(const at::Tensor& target, const at::Tensor& memory,
                                                          const at::Tensor& reference_points,
                                                          std::span<const SpatialShape> spatial_shapes,
                                                          const PPDocLayoutV3DecoderHeads& heads,
                                                          const at::Tensor& mask_features) const {
  // Must come before the loop: the order head is picked by layers.size() - 1, which would wrap
  // around for an empty stack.
  if (layers.empty()) return fail("decoder did not produce logits");
  // Spare heads are accepted, since the one at the last layer's index is the one read.
  if (heads.order_heads.size() < layers.size())
    return fail("decoder has {} layers but {} reading-order heads", layers.size(), heads.order_heads.size());
  at::Tensor r = VELUMI_TRY_VALUE(tensor_try([&] { return at::sigmoid(reference_points); }));
  at::Tensor h = target;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    // Tested before each layer, so a cancelled run stops at the next layer boundary.
    VELUMI_TRY(check_cancelled());
    // Recomputed in every pass because the boxes moved at the end of the previous one.
    const at::Tensor pos = VELUMI_TRY_VALUE(tensor_try([&] { return query_pos_head.forward(r); }));
    h = VELUMI_TRY_VALUE(run_decoder_layer(layers[k], h, r, pos, memory, spatial_shapes));
    trace(h, "decoder.layer", static_cast<std::int64_t>(k));
    // The box head predicts a shift in logit space, which keeps the result within 0 to 1 whatever
    // its size. A coordinate of 0.5 has logit 0, so a shift of 1 moves it to about 0.73. The cast
    // makes the old boxes match the head's element type before the sum.
    r = VELUMI_TRY_VALUE(tensor_try([&] {
      at::Tensor delta = heads.bbox_head.forward(h);
      return at::sigmoid(delta + inverse_sigmoid(r).to(delta.scalar_type()));
    }));
  }
  PPDocLayoutV3Output out;
  out.boxes = r;
  trace(r, "decoder.boxes");
  // The class, mask and order heads share this normalised tensor, while the box head above reads h
  // without the norm.
  const at::Tensor n = VELUMI_TRY_VALUE(tensor_try([&] { return heads.decoder_norm.forward(h); }));
  const at::Tensor embeddings = VELUMI_TRY_VALUE(tensor_try([&] { return heads.mask_query_head.forward(n); }));
  out.masks = VELUMI_TRY_VALUE(project_masks(embeddings, mask_features));
  trace(out.masks, "decoder.masks");
  VELUMI_TRY(engine_result([&]() -> Result<void> {
    out.logits = heads.score_head.forward(n);
    out.order_logits = heads.global_pointer.forward(heads.order_heads[layers.size() - 1].forward(n));
    return {};
  }));
  trace(out.order_logits, "decoder.order_logits");
  return out;
}

}  // namespace velumi::ml::pp_doclayout_v3
