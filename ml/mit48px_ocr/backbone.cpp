/*
 * Loads the convolutional network with its normalisation and layer scales already multiplied into
 * the kernels, so that a forward pass runs only convolutions, activations and residual additions.
 * Backbone::load picks the memory layout once from the device, and in_layout applies it to the
 * two-dimensional kernels after folding. Backbone::forward puts its input in the same layout, then
 * runs the stem and the four stages in order. A failed load of one part ends the whole load.
 */
#include "ml/mit48px_ocr/backbone.h"

#include <string>

#include <ATen/ATen.h>

#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/batch_norm_folding.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::mit48px_ocr {
namespace {

// Enters the folded kernel scale as gamma / sqrt(variance + eps), so it has to match the value the
// weights were trained with.
constexpr double kBatchNormEps = 1e-5;

// The kernel in the layout the forward pass runs in; folded and plain kernels
// have had the ZLUDA re-layout already, a channels-last copy gets it again.
Result<Conv2d> in_layout(Conv2d conv, bool channels_last) {
  if (!channels_last) return conv;
  // Only the order in memory changes; the logical shape stays (out, in / groups, k, k). An
  // exception from the copy comes back as an error result.
  conv.weight = VELUMI_TRY_VALUE(tensor_try([&] { return conv.weight.contiguous(at::MemoryFormat::ChannelsLast); }));
  return fix_conv2d_weight_for_zluda(std::move(conv));
}

// A convolution and the batch norm after it, as one convolution.
Result<Conv2d> load_folded_conv_bn(const WeightStore& conv_weights, const WeightStore& bn_weights, std::int64_t in,
                            std::int64_t out, std::int64_t kernel, ConvSettings settings, bool channels_last) {
  const Conv2d conv = VELUMI_TRY_VALUE(load_conv2d(in, out, kernel, settings, conv_weights));
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(out, kBatchNormEps, bn_weights));
  // Folding must come before the layout change, because the folded kernel is the one that forward
  // uses. It is valid because inference normalises with stored statistics: with gamma 3, variance
  // 4, mean 1 and beta 2, and eps ignored, the kernel is scaled by 1.5 and a bias b becomes 1.5 ·
  // (b − 1) + 2.
  return in_layout(VELUMI_TRY_VALUE(fold_batch_norm(conv, bn)), channels_last);
}

Result<ConvBnRelu> load_conv_bn_relu(const WeightStore& conv, const WeightStore& bn, std::int64_t in,
                                     std::int64_t out, std::int64_t kernel, ConvSettings settings,
                                     bool channels_last) {
  return ConvBnRelu{VELUMI_TRY_VALUE(load_folded_conv_bn(conv, bn, in, out, kernel, settings, channels_last))};
}

at::Tensor run_stage(const std::vector<DepthwiseBlock>& blocks, at::Tensor x) {
  for (const DepthwiseBlock& block : blocks) x = block.forward(x);
  return x;
}

Result<std::vector<DepthwiseBlock>> load_stage(const WeightStore& weights, std::int64_t channels, std::int64_t count,
                                               std::int64_t kernel, std::int64_t padding, bool channels_last) {
  auto blocks = VELUMI_TRY_VALUE(load_block_stage(weights, channels, count, kernel, padding));
  for (DepthwiseBlock& block : blocks)
    for (Conv2d* conv : {&block.dwconv, &block.pwconv1, &block.pwconv2})
      *conv = VELUMI_TRY_VALUE(in_layout(std::move(*conv), channels_last));
  return blocks;
}

}  // namespace

at::Tensor ConvBnRelu::forward(const at::Tensor& x) const { return at::relu(conv.forward(x)); }

Result<DepthwiseBlock> DepthwiseBlock::load(const WeightStore& weights, std::int64_t channels, std::int64_t kernel,
                                            std::int64_t padding) {
  // Each channel has its own filter. The padding must be (kernel − 1) / 2, as in 7 with 3, 5 with
  // 2 and 3 with 1, or the output would not match x in the residual addition.
  const Conv2d dwconv = VELUMI_TRY_VALUE(
      load_conv2d(channels, channels, kernel, {.padding = padding, .groups = channels}, weights.at("dwconv")));
  const BatchNorm norm = VELUMI_TRY_VALUE(load_batch_norm(channels, kBatchNormEps, weights.at("norm")));
  DepthwiseBlock block;
  block.pwconv1 = VELUMI_TRY_VALUE(load_conv2d(channels, 4 * channels, 1, {}, weights.at("pwconv1")));
  const Conv2d pwconv2 = VELUMI_TRY_VALUE(load_conv2d(4 * channels, channels, 1, {}, weights.at("pwconv2")));
  const at::Tensor gamma = VELUMI_TRY_VALUE(weights.get("gamma", {1, channels, 1, 1}));
  block.dwconv = VELUMI_TRY_VALUE(fold_batch_norm(dwconv, norm));
  // Gamma has one factor per output channel, and gamma · (Wx + b) equals (gamma · W)x + gamma · b,
  // so it can be absorbed into the last convolution.
  block.pwconv2 = VELUMI_TRY_VALUE(scale_output_channels(pwconv2, gamma));
  return block;
}

at::Tensor DepthwiseBlock::forward(const at::Tensor& x) const {
  // The scale is already inside pwconv2, so multiplying by gamma here would apply it twice.
  return x + pwconv2.forward(at::gelu(pwconv1.forward(dwconv.forward(x))));
}

Result<std::vector<DepthwiseBlock>> load_block_stage(const WeightStore& weights, std::int64_t channels,
                                                     std::int64_t count, std::int64_t kernel, std::int64_t padding) {
  std::vector<DepthwiseBlock> blocks;
  blocks.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i)
    blocks.push_back(VELUMI_TRY_VALUE(DepthwiseBlock::load(weights.at(std::to_string(i)), channels, kernel, padding)));
  return blocks;
}

Result<VerticalDownsample> VerticalDownsample::load(const WeightStore& weights, std::int64_t in_channels,
                                                    std::int64_t kernel, std::int64_t stride) {
  VerticalDownsample unit;
  const WeightStore conv = weights.at("0");
  at::Tensor weight = VELUMI_TRY_VALUE(conv.get("weight", {unit.out_channels, in_channels, kernel, 1}));
  // Dropping the trailing axis of size 1 gives a one-dimensional kernel, the form that Conv1d
  // holds while the norm is folded in.
  weight = weight.reshape({unit.out_channels, in_channels, kernel});
  at::Tensor bias = VELUMI_TRY_VALUE(conv.get("bias", {unit.out_channels}));
  const Conv1d plain{std::move(weight), std::move(bias), {.stride = stride}};
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(unit.out_channels, kBatchNormEps, weights.at("1")));
  unit.conv = VELUMI_TRY_VALUE(fold_batch_norm(plain, bn));
  return unit;
}

at::Tensor VerticalDownsample::forward(const at::Tensor& x) const {
  // Restores the width axis as a view, without copying the kernel.
  const at::Tensor kernel = conv.weight.unsqueeze(3);  // (320, Cin, k, 1)
  // An undefined tensor means no bias. The second stride of 1 and the kernel width of 1 keep the
  // number of columns.
  return at::relu(at::conv2d(x, kernel, conv.bias ? *conv.bias : at::Tensor(), {conv.settings.stride, 1}));
}

Result<Backbone> Backbone::load(const WeightStore& weights) {
  Backbone b;
  // The flag is stored as well as passed on, so that forward converts its input exactly when the
  // kernels were converted.
  const bool cl = b.channels_last = weights.device().is_cpu();
  const WeightStore stem = weights.at("stem");
  b.stem1 = VELUMI_TRY_VALUE(load_conv_bn_relu(stem.at("0"), stem.at("1"), 3, 40, 7, {.padding = 3}, cl));
  // A 2 × 2 kernel with stride 2 drops an odd last column. A strip 103 wide becomes 51 here and 25
  // after down1.
  b.stem2 = VELUMI_TRY_VALUE(load_conv_bn_relu(stem.at("3"), stem.at("4"), 40, 80, 2, {.stride = 2}, cl));
  b.stem3 = VELUMI_TRY_VALUE(load_conv_bn_relu(stem.at("6"), stem.at("7"), 80, 80, 3, {.padding = 1}, cl));
  b.block1 = VELUMI_TRY_VALUE(load_stage(weights.at("block1"), 80, 4, 7, 3, cl));
  const WeightStore down1 = weights.at("down1");
  b.down1 = VELUMI_TRY_VALUE(load_conv_bn_relu(down1.at("0"), down1.at("1"), 80, 160, 2, {.stride = 2}, cl));
  b.block2 = VELUMI_TRY_VALUE(load_stage(weights.at("block2"), 160, 12, 7, 3, cl));
  b.down2 = VELUMI_TRY_VALUE(VerticalDownsample::load(weights.at("down2"), 160, 2, 2));
  b.block3 = VELUMI_TRY_VALUE(load_stage(weights.at("block3"), 320, 10, 5, 2, cl));
  b.down3 = VELUMI_TRY_VALUE(VerticalDownsample::load(weights.at("down3"), 320, 2, 2));
  b.block4 = VELUMI_TRY_VALUE(load_stage(weights.at("block4"), 320, 8, 3, 1, cl));
  b.down4 = VELUMI_TRY_VALUE(VerticalDownsample::load(weights.at("down4"), 320, 3, 1));
  return b;
}

at::Tensor Backbone::forward(const at::Tensor& x) const {
  at::Tensor cur = channels_last ? x.contiguous(at::MemoryFormat::ChannelsLast) : x;
  // A 48-pixel strip leaves the stem 24 high, then becomes 12, 6, 3 and finally 1, since (3 − 3) /
  // 1 + 1 = 1. A 64-pixel strip would end at height 2.
  cur = stem3.forward(stem2.forward(stem1.forward(cur)));
  trace(cur, "stem");
  cur = down1.forward(run_stage(block1, cur));
  trace(cur, "stage", 1);
  cur = down2.forward(run_stage(block2, cur));
  trace(cur, "stage", 2);
  cur = down3.forward(run_stage(block3, cur));
  trace(cur, "stage", 3);
  cur = down4.forward(run_stage(block4, cur));
  trace(cur, "stage", 4);
  return cur;
}

}  // namespace velumi::ml::mit48px_ocr
