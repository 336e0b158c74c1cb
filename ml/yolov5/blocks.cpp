/*
 * Loads and runs the building blocks of the network. Each load_conv merges the batch norm into its
 * convolution, so the forward passes run a single convolution with SiLU and never touch the batch
 * norm. The larger blocks are composed of these units, and the channel counts in their loaders
 * must fit the concatenations in their forwards.
 */
#include "ml/yolov5/blocks.h"

#include <ATen/ATen.h>

#include "ml/common/layers/batch_norm_folding.h"
#include "ml/common/layers/channels_last.h"

namespace velumi::ml::yolo_v5 {

at::Tensor Conv::forward(const at::Tensor& x) const { return forward_then(conv, x, ConvActivation::silu); }

at::Tensor Bottleneck::forward(const at::Tensor& x) const {
  at::Tensor t = cv2.forward(cv1.forward(x));
  // The sum is written into cv2's fresh result, so x itself stays unchanged.
  return add ? t.add_(x) : t;
}

at::Tensor C3::forward(const at::Tensor& x) const {
  at::Tensor a = cv1.forward(x);
  for (const Bottleneck& b : m) a = b.forward(a);
  // The order of the two halves is fixed by the weights of cv3; swapping them keeps the shape but
  // pairs kernels with the wrong channels.
  return cv3.forward(at::cat({a, cv2.forward(x)}, 1));
}

at::Tensor sppf_max_pool(const at::Tensor& x, std::int64_t padding, std::int64_t k) {
  // The padding is explicit because max_pool2d's own padding acts as −∞, which gives other values
  // at the border of negative maps.
  const at::Tensor padded = padding == 0 ? x : at::constant_pad_nd(x, {padding, padding, padding, padding}, 0.0);
  return at::max_pool2d(padded, {k, k}, {1, 1});
}

at::Tensor Sppf::forward(const at::Tensor& x) const {
  at::Tensor a = cv1.forward(x);
  // With k = 5 the padding is 2 and the size is kept, so the four maps can be joined: 4 × 256 =
  // 1024 channels for cv2.
  at::Tensor y1 = sppf_max_pool(a, k / 2, k);
  at::Tensor y2 = sppf_max_pool(y1, k / 2, k);
  at::Tensor y3 = sppf_max_pool(y2, k / 2, k);
  return cv2.forward(at::cat({a, y1, y2, y3}, 1));
}

Result<Conv> load_conv(WeightStore weights, std::int64_t c1, std::int64_t c2, std::int64_t k, std::int64_t s,
                       bool stem_padding) {
  Conv block;
  block.bn = VELUMI_TRY_VALUE(load_batch_norm(c2, kBatchNormEps, weights.at("bn")));
  // k / 2 gives 1 for k = 3 and 0 for k = 1. The stem has k = 6, where it would give 3; padding 2
  // turns a side of 1024 into (1024 + 4 − 6) / 2 + 1 = 512.
  const ConvSettings settings{.padding = stem_padding ? 2 : k / 2, .stride = s};
  const Conv2d conv = VELUMI_TRY_VALUE(load_conv2d_no_bias(c1, c2, k, settings, weights.at("conv")));
  block.conv =
      kernel_channels_last_on_cpu(followed_by(VELUMI_TRY_VALUE(fold_batch_norm(conv, block.bn)), ConvActivation::silu));
  return block;
}

Result<C3> load_c3(WeightStore weights, std::int64_t c1, std::int64_t c2, std::int64_t n, bool shortcut) {
  // The hidden widths as the published network computes them, in 32-bit floats.
  const auto hidden = static_cast<std::int64_t>(static_cast<float>(c2) * 0.5f);
  // For c2 = 256 both widths are 128, and cv3 takes the two halves as 256 channels.
  const auto inner = static_cast<std::int64_t>(static_cast<float>(hidden) * 1.0f);
  C3 block;
  block.cv1 = VELUMI_TRY_VALUE(load_conv(weights.at("cv1"), c1, hidden, 1, 1));
  block.cv2 = VELUMI_TRY_VALUE(load_conv(weights.at("cv2"), c1, hidden, 1, 1));
  block.cv3 = VELUMI_TRY_VALUE(load_conv(weights.at("cv3"), 2 * hidden, c2, 1, 1));
  for (std::int64_t i = 0; i < n; ++i) {
    WeightStore m = weights.at(fmt::format("m.{}", i));
    Bottleneck b;
    b.cv1 = VELUMI_TRY_VALUE(load_conv(m.at("cv1"), hidden, inner, 1, 1));
    b.cv2 = VELUMI_TRY_VALUE(load_conv(m.at("cv2"), inner, hidden, 3, 1));
    b.add = shortcut;
    block.m.push_back(std::move(b));
  }
  return block;
}

Result<Sppf> load_sppf(WeightStore weights) {
  Sppf block;
  block.cv1 = VELUMI_TRY_VALUE(load_conv(weights.at("cv1"), 512, 256, 1, 1));
  block.cv2 = VELUMI_TRY_VALUE(load_conv(weights.at("cv2"), 1024, 512, 1, 1));
  block.k = 5;
  return block;
}

}  // namespace velumi::ml::yolo_v5
