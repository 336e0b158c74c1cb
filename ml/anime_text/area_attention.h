#pragma once
// YOLO12's area attention and the A2C2f block that chains it. The positions
// of a map are cut into `area` runs in row-major order (with the height a
// multiple of `area`, horizontal bands) and multi-head self-attention runs
// inside each run; a depthwise 7 × 7 convolution of the values adds
// positional information. In the network's neck the attention is switched
// off and each inner element is a C3k instead.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/anime_text/blocks.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::anime_text {

// Under "attn": heads = dim / 32, head_dim = dim / heads.
struct AreaAttention {
  std::int64_t area = 1;
  std::int64_t heads = 0;
  std::int64_t head_dim = 0;
  Conv qkv;   // dim → 3 · heads · head_dim, per head q, k, v in turn, no activation
  Conv proj;  // heads · head_dim → dim, no activation
  Conv pe;    // depthwise 7 × 7, padding 3, no activation

  // The attention result o and the values v, both (B, C, H, W) with channel
  // head · head_dim + d. A position count not divisible by `area` throws.
  std::pair<at::Tensor, at::Tensor> attend(const at::Tensor& x) const;
  // proj(o + pe(v)).
  at::Tensor forward(const at::Tensor& x) const;
};

// x1 = x + attn(x); x1 + mlp1(mlp0(x1)).
struct AreaBlock {
  AreaAttention attn;
  Conv mlp0;  // dim → trunc(dim · ratio), SiLU
  Conv mlp1;  // back to dim, no activation

  at::Tensor forward(const at::Tensor& x) const;
};

struct A2C2fSettings {
  bool attention = true;
  std::int64_t area = 1;
  bool residual = false;  // with attention: x + gamma · y
  double mlp_ratio = 2.0;
};

// cv2([cv1(x), m0(·), m1(m0(·)), …]), each inner element a pair of area
// blocks or one C3k; with "gamma", x + gamma · that.
struct A2C2f {
  using AreaPair = std::pair<AreaBlock, AreaBlock>;

  Conv cv1;  // c1 → c_ = trunc(c2 / 2)
  Conv cv2;  // (1 + n) · c_ → c2
  std::vector<std::variant<AreaPair, C3k>> m;
  std::optional<at::Tensor> gamma;  // (c2), read only with attention and residual

  // "gamma" first (when read), then "m.0" … "m.{n-1}" (with attention the
  // area blocks "m.i.0" and "m.i.1"), then "cv1" and "cv2".
  static Result<A2C2f> load(const WeightStore& weights, std::int64_t c1, std::int64_t c2, std::int64_t n,
                            const A2C2fSettings& settings);
  at::Tensor forward(const at::Tensor& x) const;
};

}  // namespace velumi::ml::anime_text
