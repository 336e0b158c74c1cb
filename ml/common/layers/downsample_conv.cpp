/*
 * Pads by hand, because the convolution's own padding would be the same on both ends.
 */
#include "ml/common/layers/downsample_conv.h"

#include <ATen/ATen.h>

namespace velumi::ml {

at::Tensor DownsampleConv::forward(const at::Tensor& x) const {
  // A side of 7 becomes 8, then (8 - 3) / 2 + 1 = 3.
  return conv.forward(at::constant_pad_nd(x, {0, 1, 0, 1}, 0.0));
}

Result<DownsampleConv> load_downsample_conv(std::int64_t channels, WeightStore weights) {
  auto conv = VELUMI_TRY_VALUE(load_conv2d(channels, channels, 3, {.padding = 0, .stride = 2}, weights.at("conv")));
  return DownsampleConv{std::move(conv)};
}

}  // namespace velumi::ml
