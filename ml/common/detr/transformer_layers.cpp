/*
 * Building blocks of the decoder layers: a softmax computed in F32, a two-layer feed-forward
 * block, self-attention and a small perceptron head. Each block is filled by a static load, which
 * stops at the first layer that fails, and is then applied by a const forward that changes no
 * state. The blocks add no residual and no normalisation, so the caller has to supply them where
 * wanted.
 */
#include "ml/common/detr/transformer_layers.h"

#include <array>
#include <cmath>

#include <ATen/ATen.h>
#include <fmt/format.h>

namespace velumi::ml {

at::Tensor detr_softmax_f32(const at::Tensor& x) {
  // Other types are widened for the exponentials and their sum, then cast back so the caller's
  // type is kept.
  if (x.scalar_type() == at::kFloat) return at::softmax(x, -1);
  return at::softmax(x.to(at::kFloat), -1).to(x.scalar_type());
}

Result<FeedForward> FeedForward::load(const WeightStore& weights, std::int64_t d, std::int64_t f,
                                      std::optional<std::string_view> activation) {
  FeedForward block;
  block.fc1 = VELUMI_TRY_VALUE(load_linear(d, f, weights.at("fc1")));
  block.fc2 = VELUMI_TRY_VALUE(load_linear(f, d, weights.at("fc2")));
  block.activation = VELUMI_TRY_VALUE(parse_activation(activation));
  return block;
}

at::Tensor FeedForward::forward(const at::Tensor& x) const {
  return fc2.forward(activate(activation, fc1.forward(x)));
}

Result<MultiHeadAttention> MultiHeadAttention::load(const WeightStore& weights, std::int64_t d, std::int64_t heads) {
  // The sign test comes first, so the remainder is not taken with zero heads.
  if (heads <= 0 || d % heads != 0)
    return fail("hidden size {} is not divisible by num_attention_heads {}", d, heads);
  MultiHeadAttention attention;
  attention.num_heads = heads;
  attention.head_dim = d / heads;
  // One over the square root of the head size: 512 channels in 8 heads give 64 each and a factor
  // of 0.125.
  attention.scaling = std::pow(static_cast<double>(attention.head_dim), -0.5);
  attention.q_proj = VELUMI_TRY_VALUE(load_linear(d, d, weights.at("q_proj")));
  attention.k_proj = VELUMI_TRY_VALUE(load_linear(d, d, weights.at("k_proj")));
  attention.v_proj = VELUMI_TRY_VALUE(load_linear(d, d, weights.at("v_proj")));
  static constexpr std::array<std::string_view, 2> kOutputNames = {"out_proj", "o_proj"};
  attention.out_proj = VELUMI_TRY_VALUE(load_linear_first_of(weights, kOutputNames, d, d));
  return attention;
}

at::Tensor MultiHeadAttention::forward(const at::Tensor& hidden, const at::Tensor& pos) const {
  TORCH_CHECK(hidden.dim() == 3, "attention input must have 3 dimensions, got ", hidden.dim());
  const std::int64_t b = hidden.size(0), n = hidden.size(1), c = hidden.size(2);
  // Positions enter queries and keys only, so they shape the attention pattern without being mixed
  // into the values.
  at::Tensor qk = hidden + pos.to(hidden.scalar_type());
  // Splits (b, n, c) into (b, heads, n, head_dim), so that the matrix products run per head; the
  // last line of this method undoes it.
  auto heads = [&](const at::Tensor& t) { return t.reshape({b, n, num_heads, head_dim}).transpose(1, 2).contiguous(); };
  at::Tensor q = heads(q_proj.forward(qk));
  at::Tensor k = heads(k_proj.forward(qk));
  at::Tensor v = heads(v_proj.forward(hidden));
  at::Tensor scores = at::matmul(q, k.transpose(2, 3).contiguous()) * scaling;
  at::Tensor out = at::matmul(detr_softmax_f32(scores), v);
  return out_proj.forward(out.transpose(1, 2).contiguous().reshape({b, n, c}));
}

Result<MlpHead> MlpHead::load(const WeightStore& weights, std::int64_t in, std::int64_t hidden, std::int64_t out,
                              std::int64_t num_layers) {
  MlpHead head;
  for (std::int64_t i = 0; i < num_layers; ++i) {
    // Three layers run in to hidden, hidden to hidden, hidden to out; a single layer goes straight
    // from in to out.
    const std::int64_t from = i == 0 ? in : hidden;
    const std::int64_t to = i == num_layers - 1 ? out : hidden;
    head.layers.push_back(VELUMI_TRY_VALUE(load_linear(from, to, weights.at(fmt::format("layers.{}", i)))));
  }
  return head;
}

at::Tensor MlpHead::forward(const at::Tensor& x) const {
  at::Tensor y = x;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    y = layers[i].forward(y);
    // No ReLU follows the last layer, so the output can be negative, as logits need. With no
    // layers the input is returned unchanged.
    if (i + 1 < layers.size()) y = at::relu(y);
  }
  return y;
}

}  // namespace velumi::ml
