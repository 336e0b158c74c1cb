#pragma once
// The blocks of the comic text detector's UNet and DBNet heads: cross-stage
// blocks of ConvBn layers (leaky ReLU 0.1, batch-norm eps 1e-5) and the up
// blocks that double a map's size with a transposed convolution. Every batch
// norm is folded into the convolution before it when the block is loaded,
// and on the CPU the kernels are stored channels-last
// (ml/common/layers/channels_last.h).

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

// A ConvBn block (conv_bn.h) as it runs: leaky_relu(conv(x), 0.1) with the
// batch norm folded into `conv` (which, as loaded, applies the leaky ReLU
// itself).
struct FoldedConvBn {
  Conv2d conv;

  at::Tensor forward(const at::Tensor& x) const;
};

// x + cv2(cv1(x)) (the shortcut is always set in these heads).
struct C3Bottleneck {
  FoldedConvBn cv1;  // 1 × 1
  FoldedConvBn cv2;  // 3 × 3
  bool shortcut = true;

  at::Tensor forward(const at::Tensor& x) const;
};

// cv3([m0(cv1(x)), cv2(x)]), hidden width c2 / 2.
struct C3Block {
  FoldedConvBn cv1;
  FoldedConvBn cv2;
  FoldedConvBn cv3;
  std::vector<C3Bottleneck> m;  // exactly one

  at::Tensor forward(const at::Tensor& x) const;
};

// C3 block, 4 × 4 stride-2 transposed convolution halving the channels,
// batch norm, ReLU: twice the height and width. Weights under "conv": "0"
// (C3 block), "1" (transposed convolution), "2" (batch norm, folded into
// `up`, whose activation is the ReLU).
struct UpBlock {
  C3Block block;
  ConvTranspose2d up;

  at::Tensor forward(const at::Tensor& x) const;
};

// "conv.weight" and "bn.*" as `load_conv_bn` reads them, folded.
Result<FoldedConvBn> load_folded_conv_bn(WeightStore weights, std::int64_t in, std::int64_t out, std::int64_t k,
                                         std::int64_t padding);
// Loading order: cv1, cv2, cv3, then the bottleneck's cv1 and cv2.
Result<C3Block> load_c3_block(WeightStore weights, std::int64_t c1, std::int64_t c2);
// Under the block's prefix ("upconv3"): "conv.0", "conv.1", "conv.2".
Result<UpBlock> load_up_block(WeightStore weights, std::int64_t c1, std::int64_t c2);

}  // namespace velumi::ml::comic_text_detector
