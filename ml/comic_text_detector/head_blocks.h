#pragma once
// The blocks of the comic text detector's UNet and DBNet heads: cross-stage
// blocks of ConvBn layers (leaky ReLU 0.1, batch-norm eps 1e-5) and the up
// blocks that double a map's size with a transposed convolution.

#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/conv_bn.h"
#include "ml/common/layers/conv_transpose.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::comic_text_detector {

inline constexpr double kHeadBatchNormEps = 1e-5;

// x + cv2(cv1(x)) (the shortcut is always set in these heads).
struct C3Bottleneck {
  ConvBn cv1;  // 1 × 1
  ConvBn cv2;  // 3 × 3
  bool shortcut = true;

  at::Tensor forward(const at::Tensor& x) const;
};

// cv3([m0(cv1(x)), cv2(x)]), hidden width c2 / 2.
struct C3Block {
  ConvBn cv1;
  ConvBn cv2;
  ConvBn cv3;
  std::vector<C3Bottleneck> m;  // exactly one

  at::Tensor forward(const at::Tensor& x) const;
};

// C3 block, 4 × 4 stride-2 transposed convolution halving the channels,
// batch norm, ReLU: twice the height and width. Weights under "conv": "0"
// (C3 block), "1" (transposed convolution), "2" (batch norm).
struct UpBlock {
  C3Block block;
  ConvTranspose2d up;
  BatchNorm bn;

  at::Tensor forward(const at::Tensor& x) const;
};

// Loading order: cv1, cv2, cv3, then the bottleneck's cv1 and cv2.
Result<C3Block> load_c3_block(WeightStore weights, std::int64_t c1, std::int64_t c2);
// Under the block's prefix ("upconv3"): "conv.0", "conv.1", "conv.2".
Result<UpBlock> load_up_block(WeightStore weights, std::int64_t c1, std::int64_t c2);

}  // namespace velumi::ml::comic_text_detector
