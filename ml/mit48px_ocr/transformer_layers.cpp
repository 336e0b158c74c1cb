/*
 * Loads and runs the encoder and decoder layers. Each sublayer normalises its input, transforms it
 * and adds the result to the unnormalised input, so the residual path itself is never normalised
 * here. The encoder handles a whole sequence in one call, while the decoder computes one new
 * position from the inputs gathered so far and from encoder keys projected beforehand. Attention
 * calls return a Result of their own, so they stand between the tensor_try blocks that wrap the
 * plain tensor work.
 */
#include "ml/mit48px_ocr/transformer_layers.h"

#include <ATen/ATen.h>

#include "ml/support/tensor_call.h"

namespace velumi::ml::mit48px_ocr {
namespace {

constexpr double kLayerNormEps = 1e-5;

// Takes the layer's own store: "linear1" and "linear2" sit beside the norms, with no prefix for
// the feed-forward block.
Result<FeedForward> load_feed_forward(const WeightStore& weights) {
  FeedForward ffn;
  ffn.linear1 = VELUMI_TRY_VALUE(load_linear(kModelWidth, kFeedForwardWidth, weights.at("linear1")));
  ffn.linear2 = VELUMI_TRY_VALUE(load_linear(kFeedForwardWidth, kModelWidth, weights.at("linear2")));
  return ffn;
}

}  // namespace

at::Tensor FeedForward::forward(const at::Tensor& x) const { return linear2.forward(at::relu(linear1.forward(x))); }

at::Tensor FeedForward::forward_positions(const at::Tensor& x) const {
  return linear2.forward_positions(at::relu(linear1.forward_positions(x)));
}

Result<EncoderLayer> EncoderLayer::load(const WeightStore& weights) {
  EncoderLayer layer;
  layer.self_attn = VELUMI_TRY_VALUE(XposAttention::load(weights.at("self_attn")));
  layer.ffn = VELUMI_TRY_VALUE(load_feed_forward(weights));
  layer.norm1 = VELUMI_TRY_VALUE(load_layer_norm(kModelWidth, kLayerNormEps, weights.at("norm1")));
  layer.norm2 = VELUMI_TRY_VALUE(load_layer_norm(kModelWidth, kLayerNormEps, weights.at("norm2")));
  return layer;
}

Result<at::Tensor> EncoderLayer::forward(const at::Tensor& x, const at::Tensor& mask) const {
  at::Tensor n = VELUMI_TRY_VALUE(tensor_try([&] { return norm1.forward(x); }));
  // One normalised tensor serves as query, key and value. Offset 0 gives queries and keys the same
  // rows, so equal positions line up.
  at::Tensor attended = VELUMI_TRY_VALUE(self_attn.forward(n, n, n, mask, 0));
  return tensor_try([&] {
    at::Tensor x1 = x + attended;
    return x1 + ffn.forward_positions(norm2.forward(x1));
  });
}

Result<DecoderLayer> DecoderLayer::load(const WeightStore& weights) {
  DecoderLayer layer;
  layer.self_attn = VELUMI_TRY_VALUE(XposAttention::load(weights.at("self_attn")));
  layer.multihead_attn = VELUMI_TRY_VALUE(XposAttention::load(weights.at("multihead_attn")));
  layer.ffn = VELUMI_TRY_VALUE(load_feed_forward(weights));
  layer.norm1 = VELUMI_TRY_VALUE(load_layer_norm(kModelWidth, kLayerNormEps, weights.at("norm1")));
  layer.norm2 = VELUMI_TRY_VALUE(load_layer_norm(kModelWidth, kLayerNormEps, weights.at("norm2")));
  layer.norm3 = VELUMI_TRY_VALUE(load_layer_norm(kModelWidth, kLayerNormEps, weights.at("norm3")));
  return layer;
}

Result<at::Tensor> DecoderLayer::step(const at::Tensor& x, const at::Tensor& sequence, const AttentionKeys& memory,
                                      const at::Tensor& mask, std::int64_t offset) const {
  // The sequence is normalised whole; its last row is the normalised query.
  auto [query, own] = VELUMI_TRY_VALUE(tensor_try([&] {
    at::Tensor normalised = norm1.forward(sequence);
    // Needs sequence to hold exactly offset + 1 rows. At offset 3 it has 4 rows: the query is row
    // 3, and the keys cover rows 0 to 3 with the same centring as the query.
    return std::pair{normalised.narrow(1, offset, 1), self_attn.project_keys(normalised, normalised)};
  }));
  // No mask is needed, since the sequence ends at the current token and holds nothing later to
  // hide.
  at::Tensor attended = VELUMI_TRY_VALUE(self_attn.attend(query, own, std::nullopt, offset));
  auto [x1, n2] = VELUMI_TRY_VALUE(tensor_try([&] {
    at::Tensor residual = x + attended;
    return std::pair{residual, norm2.forward(residual)};
  }));
  // The memory must have been projected by this layer's own multihead_attn, because attend uses
  // its keys and values as they are.
  at::Tensor crossed = VELUMI_TRY_VALUE(multihead_attn.attend(n2, memory, mask, offset));
  return tensor_try([&] {
    at::Tensor x2 = x1 + crossed;
    // Only one position is computed here, hence the plain forward instead of the convolution form.
    return x2 + ffn.forward(norm3.forward(x2));
  });
}

}  // namespace velumi::ml::mit48px_ocr
