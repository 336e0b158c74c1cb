/*
 * Provides the layers that the detector's heads are assembled from: a convolution with leaky ReLU,
 * a cross-stage block made of these, and an up block that ends in a transposed convolution. The
 * loaders fix the channel widths and fold each batch norm into its convolution, so a block is
 * ready to run once loaded.
 */
#include "ml/comic_text_detector/head_blocks.h"

#include <ATen/ATen.h>

#include "ml/common/layers/batch_norm_folding.h"
#include "ml/common/layers/channels_last.h"

namespace velumi::ml::comic_text_detector {

at::Tensor FoldedConvBn::forward(const at::Tensor& x) const {
  return forward_then(conv, x, ConvActivation::leaky_relu, 0.1f);
}

at::Tensor C3Bottleneck::forward(const at::Tensor& x) const {
  at::Tensor y = cv2.forward(cv1.forward(x));
  // The sum is written into the output of `cv2`, leaving the caller's `x` unchanged. It needs
  // equal shapes, which the loader ensures with `hidden` channels throughout and padding 1 on the
  // 3 × 3 kernel.
  return shortcut ? y.add_(x) : y;
}

at::Tensor C3Block::forward(const at::Tensor& x) const {
  at::Tensor a = cv1.forward(x);
  for (const C3Bottleneck& b : m) a = b.forward(a);
  // The bottleneck path comes first and the direct path second; the weights of `cv3` depend on
  // this channel order.
  return cv3.forward(at::cat({a, cv2.forward(x)}, 1));
}

at::Tensor UpBlock::forward(const at::Tensor& x) const { return up.forward(block.forward(x)); }

Result<FoldedConvBn> load_folded_conv_bn(WeightStore weights, std::int64_t in, std::int64_t out, std::int64_t k,
                                         std::int64_t padding) {
  const ConvBn block = VELUMI_TRY_VALUE(load_conv_bn(std::move(weights), in, out, k, padding));
  return FoldedConvBn{kernel_channels_last_on_cpu(
      followed_by(VELUMI_TRY_VALUE(fold_batch_norm(block.conv, block.bn)), ConvActivation::leaky_relu, 0.1f))};
}

Result<C3Block> load_c3_block(WeightStore weights, std::int64_t c1, std::int64_t c2) {
  // Each path carries half the output width, so `cv3` sees 2 · hidden channels: for `c2` = 512,
  // two paths of 256 joined to 512.
  const std::int64_t hidden = c2 / 2;
  C3Block block;
  block.cv1 = VELUMI_TRY_VALUE(load_folded_conv_bn(weights.at("cv1"), c1, hidden, 1, 0));
  block.cv2 = VELUMI_TRY_VALUE(load_folded_conv_bn(weights.at("cv2"), c1, hidden, 1, 0));
  block.cv3 = VELUMI_TRY_VALUE(load_folded_conv_bn(weights.at("cv3"), 2 * hidden, c2, 1, 0));
  WeightStore m = weights.at("m").at("0");
  C3Bottleneck bottleneck;
  bottleneck.cv1 = VELUMI_TRY_VALUE(load_folded_conv_bn(m.at("cv1"), hidden, hidden, 1, 0));
  bottleneck.cv2 = VELUMI_TRY_VALUE(load_folded_conv_bn(m.at("cv2"), hidden, hidden, 3, 1));
  block.m.push_back(std::move(bottleneck));
  return block;
}

Result<UpBlock> load_up_block(WeightStore weights, std::int64_t c1, std::int64_t c2) {
  WeightStore seq = weights.at("conv");
  UpBlock block;
  block.block = VELUMI_TRY_VALUE(load_c3_block(seq.at("0"), c1, c2));
  // Kernel 4, stride 2 and padding 1 double a side exactly: 64 becomes 63 · 2 − 2 + 4 = 128. The
  // batch norm is sized `c2 / 2` to match the halved output channels.
  const ConvTranspose2d up = VELUMI_TRY_VALUE(
      load_conv_transpose2d(seq.at("1"), c2, c2 / 2, 4, {.stride = 2, .padding = 1}, /*with_bias=*/false));
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(c2 / 2, kHeadBatchNormEps, seq.at("2")));
  block.up = kernel_channels_last_on_cpu(followed_by(VELUMI_TRY_VALUE(fold_batch_norm(up, bn)), ConvActivation::relu));
  return block;
}

}  // namespace velumi::ml::comic_text_detector
