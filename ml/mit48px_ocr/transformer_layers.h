#pragma once
// The recogniser's pre-norm transformer layers (width 320, feed-forward
// 2048): an encoder layer over the backbone's sequence, and a decoder layer
// run one token at a time over a growing sequence of its cached inputs.

#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/layer_norm.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"
#include "ml/mit48px_ocr/xpos_attention.h"

namespace velumi::ml::mit48px_ocr {

inline constexpr std::int64_t kFeedForwardWidth = 2048;

// linear2(ReLU(linear1(x))).
struct FeedForward {
  Linear linear1;  // 320 → 2048
  Linear linear2;  // 2048 → 320

  at::Tensor forward(const at::Tensor& x) const;
  // The same over many positions (an encoder's sequence), both layers as
  // 1 × 1 convolutions, which beat the matrix product there; results agree
  // to rounding.
  at::Tensor forward_positions(const at::Tensor& x) const;
};

struct EncoderLayer {
  XposAttention self_attn;
  FeedForward ffn;
  LayerNorm norm1;
  LayerNorm norm2;

  // "self_attn", "linear1", "linear2", "norm1", "norm2".
  static Result<EncoderLayer> load(const WeightStore& weights);
  // x + self_attn(norm1(x)) with the padding mask, then x + ffn(norm2(x)).
  Result<at::Tensor> forward(const at::Tensor& x, const at::Tensor& mask) const;
};

struct DecoderLayer {
  XposAttention self_attn;
  XposAttention multihead_attn;
  FeedForward ffn;
  LayerNorm norm1;
  LayerNorm norm2;
  LayerNorm norm3;

  // "self_attn", "multihead_attn", "linear1", "linear2", "norm1", "norm2", "norm3".
  static Result<DecoderLayer> load(const WeightStore& weights);

  // One step of `a` hypotheses at position `offset`: x (a, 1, E) is the
  // newest input, sequence (a, offset + 1, E) every input of this layer so
  // far (x last), memory the projected encoder keys and values of each
  // hypothesis's line with its mask (a, W′). Returns the layer's output
  // (a, 1, E).
  Result<at::Tensor> step(const at::Tensor& x, const at::Tensor& sequence, const AttentionKeys& memory,
                          const at::Tensor& mask, std::int64_t offset) const;
};

}  // namespace velumi::ml::mit48px_ocr
