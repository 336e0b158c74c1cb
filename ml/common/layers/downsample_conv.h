#pragma once
// Halving a feature map with a 3 × 3 convolution of stride 2 after one column
// of zeros on the right and one row at the bottom (none on the left or top):
// a side of n becomes n / 2, rounded down.

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/conv.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {

struct DownsampleConv {
  Conv2d conv;  // 3 × 3, stride 2, no padding

  at::Tensor forward(const at::Tensor& x) const;
};

// Loads the convolution from "conv" (`channels` → `channels`).
Result<DownsampleConv> load_downsample_conv(std::int64_t channels, WeightStore weights);

}  // namespace velumi::ml
