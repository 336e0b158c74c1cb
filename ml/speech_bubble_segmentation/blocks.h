#pragma once
// The blocks of the YOLOv8-seg balloon network: weights as plain structs,
// each loader beside its forward. Every convolution block is SiLU(bn(conv(x)))
// with batch-norm eps 0.001; the batch norm is folded into the convolution
// when the block is loaded, so a block runs as one convolution with bias. On
// the CPU every kernel is stored channels-last
// (ml/common/layers/channels_last.h).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/conv.h"
#include "ml/common/layers/conv_transpose.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::speech_bubble_segmentation {

inline constexpr double kBatchNormEps = 0.001;

// SiLU(bn(conv(x))), the batch norm folded into `conv` (which, as loaded,
// applies the SiLU itself).
struct Conv {
  Conv2d conv;

  at::Tensor forward(const at::Tensor& x) const;
};

// cv2(cv1(x)), plus x when `add` is set.
struct Bottleneck {
  Conv cv1;  // 3 × 3
  Conv cv2;  // 3 × 3
  bool add = true;

  at::Tensor forward(const at::Tensor& x) const;
};

// cv2([a, b, m0(b), m1(m0(b)), …]) where [a, b] are the two halves of
// cv1(x): each bottleneck takes the last map of the list.
struct C2f {
  Conv cv1;  // c1 → 2c
  Conv cv2;  // (2 + n)·c → c2
  std::vector<Bottleneck> m;

  at::Tensor forward(const at::Tensor& x) const;
};

// cv2([a, P(a), P(P(a)), P(P(P(a)))]) with a = cv1(x) and P the k × k
// stride-1 max pool over the map padded with k / 2 zeros: near the border a
// window of negative values pools to 0.
struct Sppf {
  Conv cv1;
  Conv cv2;
  std::int64_t k = 5;

  at::Tensor forward(const at::Tensor& x) const;
};

// One level's branch of the head: two 3 × 3 blocks, then a plain 1 × 1
// convolution with bias (no norm, no activation).
struct HeadBranch {
  Conv first;   // "0"
  Conv second;  // "1"
  Conv2d out;   // "2"

  at::Tensor forward(const at::Tensor& x) const;
};

// cv3(cv2(upsample(cv1(x)))): the mask prototypes at twice the input's size.
struct Proto {
  Conv cv1;  // C3 → P, 3 × 3
  ConvTranspose2d upsample;  // kernel 2, stride 2, no padding, with bias
  Conv cv2;  // P → P, 3 × 3
  Conv cv3;  // P → M, 1 × 1

  at::Tensor forward(const at::Tensor& x) const;
};

// "conv.weight" [c2, c1, k, k] (stride `stride`, padding `padding` or k / 2),
// then "bn.*" with c2 features.
Result<Conv> load_conv(const WeightStore& weights, std::int64_t c1, std::int64_t c2, std::int64_t k,
                       std::int64_t stride, std::optional<std::int64_t> padding = std::nullopt);
// Hidden width c = truncate(c2 × 0.5): "cv1", "cv2", then "m.0" … "m.{n-1}".
Result<C2f> load_c2f(const WeightStore& weights, std::int64_t c1, std::int64_t c2, std::int64_t n, bool shortcut);
// c_ = c1 / 2: "cv1" c1 → c_, "cv2" 4·c_ → c2; pooling kernel 5.
Result<Sppf> load_sppf(const WeightStore& weights, std::int64_t c1, std::int64_t c2);
// "0" in → hidden, "1" hidden → hidden, "2" hidden → out with bias.
Result<HeadBranch> load_head_branch(const WeightStore& weights, std::int64_t hidden, std::int64_t out,
                                    std::int64_t in);
// The same with out = 4 · reg_max.
Result<HeadBranch> load_box_branch(const WeightStore& weights, std::int64_t hidden, std::int64_t reg_max,
                                   std::int64_t in);
// "cv1", "upsample" (weight [P, P, 2, 2] and bias), "cv2", "cv3".
Result<Proto> load_proto(const WeightStore& weights, std::int64_t c3, std::int64_t prototypes, std::int64_t masks);

}  // namespace velumi::ml::speech_bubble_segmentation
