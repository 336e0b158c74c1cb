#pragma once
// The blocks of the YOLOv5 network (the small layout with the 6 × 6 stem and
// the SPPF block): weights as plain structs, each loader beside its forward.
// Every batch norm of this network has eps 0.001 and is folded into the
// convolution before it when the block is loaded. On the CPU the kernels are
// stored channels-last (ml/common/layers/channels_last.h).

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/conv.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::yolo_v5 {

inline constexpr double kBatchNormEps = 0.001;

// SiLU(bn(conv(x))), the convolution without bias: `conv` holds the batch
// norm folded in (and so a bias) and, as loaded, applies the SiLU itself;
// `bn` is the batch norm as loaded, kept for the record.
struct Conv {
  Conv2d conv;
  BatchNorm bn;

  at::Tensor forward(const at::Tensor& x) const;
};

// cv2(cv1(x)), plus x when `add` is set.
struct Bottleneck {
  Conv cv1;  // 1 × 1
  Conv cv2;  // 3 × 3
  bool add = true;

  at::Tensor forward(const at::Tensor& x) const;
};

// cv3([m(cv1(x)), cv2(x)]): the bottleneck chain first in the concatenation.
struct C3 {
  Conv cv1;
  Conv cv2;
  Conv cv3;
  std::vector<Bottleneck> m;

  at::Tensor forward(const at::Tensor& x) const;
};

// cv2([a, P(a), P(P(a)), P(P(P(a)))]) with a = cv1(x) and P the k × k
// stride-1 max pool over a map padded with k / 2 zeros.
struct Sppf {
  Conv cv1;  // 512 → 256
  Conv cv2;  // 1024 → 512
  std::int64_t k = 5;

  at::Tensor forward(const at::Tensor& x) const;
};

// Max over k × k windows at stride 1 of `x` padded with `padding` zeros on
// every side: [B, C, H + 2p − k + 1, W + 2p − k + 1]. Zero, not −∞: a window
// that reaches the border never yields less than 0.
at::Tensor sppf_max_pool(const at::Tensor& x, std::int64_t padding, std::int64_t k);

// Batch norm "bn" first, then the convolution "conv" (c2 × c1 × k × k,
// stride s, padding k / 2, or 2 for the stem when `stem_padding` is set).
Result<Conv> load_conv(WeightStore weights, std::int64_t c1, std::int64_t c2, std::int64_t k, std::int64_t s,
                       bool stem_padding = false);
// "cv1", "cv2", "cv3", then "m.0" … "m.{n-1}" (each "cv1", "cv2").
Result<C3> load_c3(WeightStore weights, std::int64_t c1, std::int64_t c2, std::int64_t n, bool shortcut);
Result<Sppf> load_sppf(WeightStore weights);

}  // namespace velumi::ml::yolo_v5
