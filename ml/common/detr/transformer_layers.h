#pragma once
// The transformer blocks of the detection-transformer models (the page-layout
// model and the comic text and bubble detector): the softmax computed in F32,
// the feed-forward block, multi-head self-attention with added position
// embeddings, and the MLP prediction head. Weights are read once and only
// read afterwards; nothing here has dropout.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/activation.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {

// Softmax over the last axis, computed in F32 (an F32 input is used as it is)
// and returned in the input's element type.
at::Tensor detr_softmax_f32(const at::Tensor& x);

// fc2(activation(fc1(x))); the caller adds the residual.
struct FeedForward {
  Linear fc1;  // d → f
  Linear fc2;  // f → d
  LayerActivation activation = LayerActivation::identity;

  // "fc1" [f, d], "fc2" [d, f], then the activation name.
  static Result<FeedForward> load(const WeightStore& weights, std::int64_t d, std::int64_t f,
                                  std::optional<std::string_view> activation);
  at::Tensor forward(const at::Tensor& x) const;
};

// Self-attention over [B, N, d] tokens; position embeddings enter queries and
// keys, never values; no mask.
struct MultiHeadAttention {
  Linear q_proj, k_proj, v_proj, out_proj;  // d → d each
  std::int64_t num_heads = 0;
  std::int64_t head_dim = 0;
  double scaling = 0;  // head_dim^(−1/2)

  // Refuses before reading anything when `heads` is 0 or does not divide d:
  // "hidden size {d} is not divisible by num_attention_heads {heads}". Then
  // "q_proj", "k_proj", "v_proj", and the output projection under "out_proj"
  // or, failing that, "o_proj".
  static Result<MultiHeadAttention> load(const WeightStore& weights, std::int64_t d, std::int64_t heads);
  // hidden [B, N, d]; pos broadcastable to it, converted to hidden's type.
  at::Tensor forward(const at::Tensor& hidden, const at::Tensor& pos) const;
};

// Linear layers "layers.{i}" with ReLU after every layer but the last:
// in → hidden → … → hidden → out.
struct MlpHead {
  std::vector<Linear> layers;

  static Result<MlpHead> load(const WeightStore& weights, std::int64_t in, std::int64_t hidden, std::int64_t out,
                              std::int64_t num_layers);
  // A head without layers returns x itself.
  at::Tensor forward(const at::Tensor& x) const;
};

}  // namespace velumi::ml
