/*
 * Loads the decoder's weights and runs its refinement loop. Loading builds a layer, a class head
 * and a box head for each index, and forward walks those lists in step. Two running values pass
 * from layer to layer: the query features and the boxes, held as sigmoid values. Each pass encodes
 * the current boxes as positions for both attentions, updates the features, then moves the boxes
 * from the new features. Failures and cancellation leave early through the Result macros.
 */
#include "ml/comic_text_bubble_detector/decoder.h"

#include <algorithm>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/detr/box_utils.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::comic_text_bubble_detector {
namespace {

Result<RTDetrDecoderLayer> load_decoder_layer(const WeightStore& weights, const RTDetrV2Config& c) {
  const auto d = static_cast<std::int64_t>(c.d_model);
  const auto heads = static_cast<std::int64_t>(c.decoder_attention_heads);
  const auto levels = static_cast<std::int64_t>(c.decoder_n_levels);
  const auto points = static_cast<std::int64_t>(c.decoder_n_points);
  RTDetrDecoderLayer layer;
  layer.self_attn = VELUMI_TRY_VALUE(RTDetrMultiheadAttention::load(weights.at("self_attn"), d, heads));
  layer.self_attn_layer_norm = VELUMI_TRY_VALUE(load_layer_norm(d, c.layer_norm_eps, weights.at("self_attn_layer_norm")));
  layer.encoder_attn = VELUMI_TRY_VALUE(RTDetrDeformableAttention::load(weights.at("encoder_attn"), d, heads, levels,
                                                                       points, c.decoder_offset_scale));
  layer.encoder_attn_layer_norm =
      VELUMI_TRY_VALUE(load_layer_norm(d, c.layer_norm_eps, weights.at("encoder_attn_layer_norm")));
  // The feed-forward block gets the layer's own store, not a child of it, so its weight names sit
  // beside "self_attn" and "encoder_attn".
  layer.ffn = VELUMI_TRY_VALUE(
      RTDetrFeedForward::load(weights, d, static_cast<std::int64_t>(c.decoder_ffn_dim), c.decoder_activation_function));
  layer.final_layer_norm = VELUMI_TRY_VALUE(load_layer_norm(d, c.layer_norm_eps, weights.at("final_layer_norm")));
  return layer;
}

}  // namespace

// The network's encoder score head is sized by this function too, so both kinds of class head
// share one width. With num_labels 2 and three id2label entries it is 3.
std::int64_t num_classes(const RTDetrV2Config& config) {
  return std::max<std::int64_t>(
      {1, static_cast<std::int64_t>(config.num_labels), static_cast<std::int64_t>(config.id2label.size())});
}

Result<RTDetrDecoder> RTDetrDecoder::load(const WeightStore& weights, const RTDetrV2Config& c) {
  const auto d = static_cast<std::int64_t>(c.d_model);
  const std::int64_t classes = num_classes(c);
  RTDetrDecoder decoder;
  for (std::uint64_t k = 0; k < c.decoder_layers; ++k) {
    const std::string index = fmt::format("{}", k);
    decoder.layers.push_back(VELUMI_TRY_VALUE(load_decoder_layer(weights.at(fmt::format("layers.{}", k)), c)));
    decoder.class_embed.push_back(VELUMI_TRY_VALUE(load_linear(d, classes, weights.at("class_embed").at(index))));
    decoder.bbox_embed.push_back(VELUMI_TRY_VALUE(RTDetrMlpHead::load(weights.at("bbox_embed").at(index), d, d, 4, 3)));
  }
  decoder.query_pos_head = VELUMI_TRY_VALUE(RTDetrMlpHead::load(weights.at("query_pos_head"), 4, 2 * d, d, 2));
  return decoder;
}

Result<RTDetrDecoderOutput> RTDetrDecoder::forward(const at::Tensor& queries, const at::Tensor& memory,
                                                   const at::Tensor& reference_logits,
                                                   std::span<const SpatialShape> levels) const {
  // Spare heads are accepted, missing ones are not, because the loop indexes bbox_embed[k]
  // unchecked. Rejecting an empty layer list also keeps layers.size() - 1 below from wrapping.
  if (layers.empty() || class_embed.size() < layers.size() || bbox_embed.size() < layers.size())
    return fail("missing RT-DETR logits");
  // The reference arrives as logits, while the position head and the cross-attention take boxes
  // between 0 and 1.
  at::Tensor ref = VELUMI_TRY_VALUE(tensor_try([&] { return at::sigmoid(reference_logits); }));
  at::Tensor hidden = queries;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const RTDetrDecoderLayer& layer = layers[k];
    VELUMI_TRY(check_cancelled());
    at::Tensor pos;
    VELUMI_TRY(engine_result([&]() -> Result<void> {
      pos = query_pos_head.forward(ref);
      hidden = layer.self_attn_layer_norm.forward(hidden + layer.self_attn.forward(hidden, pos));
      return {};
    }));
    const at::Tensor cross =
        VELUMI_TRY_VALUE(layer.encoder_attn.forward(hidden, pos, memory, ref.unsqueeze(2), levels));
    VELUMI_TRY(engine_result([&]() -> Result<void> {
      hidden = layer.encoder_attn_layer_norm.forward(hidden + cross);
      hidden = layer.final_layer_norm.forward(hidden + layer.ffn.forward(hidden));
      const at::Tensor delta = bbox_embed[k].forward(hidden);
      // The correction is added to the logit of the box, and the sigmoid brings the sum back
      // between 0 and 1. A coordinate of 0.5 has logit 0, so a delta of 1 moves it to about 0.73.
      // The next layer's positions and sampling use this new box.
      ref = at::sigmoid(delta + inverse_sigmoid(ref).to(delta.scalar_type()));
      return {};
    }));
    trace(hidden, "decoder.layer", static_cast<std::int64_t>(k));
  }
  RTDetrDecoderOutput out;
  out.boxes = ref;
  out.logits = VELUMI_TRY_VALUE(tensor_try([&] { return class_embed[layers.size() - 1].forward(hidden); }));
  return out;
}

}  // namespace velumi::ml::comic_text_bubble_detector
