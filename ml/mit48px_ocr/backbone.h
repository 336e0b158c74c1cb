#pragma once
// The recogniser's convolutional backbone: a strip (N, 3, 48, W) becomes
// (N, 320, 1, ⌊W/4⌋). Three stem units, then four stages of depthwise blocks,
// each followed by a downsampling unit; the last three units shrink the
// height only. Channel counts, kernels and strides are fixed. Weights under
// "backbone": stem.0/1, stem.3/4, stem.6/7, block1…4, down1…4.
//
// Every batch norm follows a convolution and is folded into it at load time,
// as is each block's layer scale. On the CPU the feature maps and kernels are
// kept channels-last (the convolutions' fastest layout there).

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/conv.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::mit48px_ocr {

// Convolution, batch norm (folded into the convolution), ReLU.
struct ConvBnRelu {
  Conv2d conv;

  at::Tensor forward(const at::Tensor& x) const;
};

// x + gamma · pwconv2(GELU(pwconv1(norm(dwconv(x))))), exact GELU; "norm" is
// folded into dwconv and "gamma" into pwconv2.
struct DepthwiseBlock {
  Conv2d dwconv;   // C → C, k × k, groups C
  Conv2d pwconv1;  // C → 4C, 1 × 1
  Conv2d pwconv2;  // 4C → C, 1 × 1

  // Reads "dwconv", "norm", "pwconv1", "pwconv2", "gamma" (1, C, 1, 1).
  static Result<DepthwiseBlock> load(const WeightStore& weights, std::int64_t channels, std::int64_t kernel,
                                     std::int64_t padding);
  at::Tensor forward(const at::Tensor& x) const;
};

// Block i from the sub-prefix "i"; the first failing block fails the stage.
Result<std::vector<DepthwiseBlock>> load_block_stage(const WeightStore& weights, std::int64_t channels,
                                                     std::int64_t count, std::int64_t kernel, std::int64_t padding);

// A 1-D convolution down every image column, then batch norm (folded in) and
// ReLU: (N, Cin, H, W) → (N, 320, ⌊(H − k)/s⌋ + 1, W). The file stores the
// kernel as (320, Cin, k, 1) under "0", the norm under "1". The columns are
// convolved all at once as a (k × 1) convolution of stride (s, 1), which
// computes the same sums without moving the width into the batch axis.
struct VerticalDownsample {
  std::int64_t out_channels = 320;
  Conv1d conv;

  static Result<VerticalDownsample> load(const WeightStore& weights, std::int64_t in_channels, std::int64_t kernel,
                                         std::int64_t stride);
  at::Tensor forward(const at::Tensor& x) const;
};

struct Backbone {
  bool channels_last = false;
  ConvBnRelu stem1;  // 3 → 40, 7 × 7
  ConvBnRelu stem2;  // 40 → 80, 2 × 2 stride 2
  ConvBnRelu stem3;  // 80 → 80, 3 × 3
  std::vector<DepthwiseBlock> block1;  // 4 × 80, kernel 7
  ConvBnRelu down1;                    // 80 → 160, 2 × 2 stride 2
  std::vector<DepthwiseBlock> block2;  // 12 × 160, kernel 7
  VerticalDownsample down2;            // 160 → 320, height 2 stride 2
  std::vector<DepthwiseBlock> block3;  // 10 × 320, kernel 5
  VerticalDownsample down3;            // height 2 stride 2
  std::vector<DepthwiseBlock> block4;  // 8 × 320, kernel 3
  VerticalDownsample down4;            // height 3 stride 1

  // `weights` at "backbone"; channels-last on a CPU device.
  static Result<Backbone> load(const WeightStore& weights);
  // Throws the tensor engine's errors.
  at::Tensor forward(const at::Tensor& x) const;
};

}  // namespace velumi::ml::mit48px_ocr
