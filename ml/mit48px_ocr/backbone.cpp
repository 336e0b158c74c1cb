#include "ml/mit48px_ocr/backbone.h"

#include <string>

#include <ATen/ATen.h>

#include "ml/common/trace.h"

namespace velumi::ml::mit48px_ocr {
namespace {

constexpr double kBatchNormEps = 1e-5;

Result<ConvBnRelu> load_conv_bn_relu(const WeightStore& conv, const WeightStore& bn, std::int64_t in,
                                     std::int64_t out, std::int64_t kernel, ConvSettings settings) {
  ConvBnRelu unit;
  unit.conv = VELUMI_TRY_VALUE(load_conv2d(in, out, kernel, settings, conv));
  unit.bn = VELUMI_TRY_VALUE(load_batch_norm(out, kBatchNormEps, bn));
  return unit;
}

at::Tensor run_stage(const std::vector<DepthwiseBlock>& blocks, at::Tensor x) {
  for (const DepthwiseBlock& block : blocks) x = block.forward(x);
  return x;
}

}  // namespace

at::Tensor ConvBnRelu::forward(const at::Tensor& x) const { return at::relu(bn.forward(conv.forward(x))); }

Result<DepthwiseBlock> DepthwiseBlock::load(const WeightStore& weights, std::int64_t channels, std::int64_t kernel,
                                            std::int64_t padding) {
  DepthwiseBlock block;
  block.dwconv = VELUMI_TRY_VALUE(
      load_conv2d(channels, channels, kernel, {.padding = padding, .groups = channels}, weights.at("dwconv")));
  block.norm = VELUMI_TRY_VALUE(load_batch_norm(channels, kBatchNormEps, weights.at("norm")));
  block.pwconv1 = VELUMI_TRY_VALUE(load_conv2d(channels, 4 * channels, 1, {}, weights.at("pwconv1")));
  block.pwconv2 = VELUMI_TRY_VALUE(load_conv2d(4 * channels, channels, 1, {}, weights.at("pwconv2")));
  block.gamma = VELUMI_TRY_VALUE(weights.get("gamma", {1, channels, 1, 1}));
  return block;
}

at::Tensor DepthwiseBlock::forward(const at::Tensor& x) const {
  at::Tensor y = norm.forward(dwconv.forward(x));
  y = pwconv2.forward(at::gelu(pwconv1.forward(y)));
  return x + gamma * y;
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
  weight = weight.reshape({unit.out_channels, in_channels, kernel});
  at::Tensor bias = VELUMI_TRY_VALUE(conv.get("bias", {unit.out_channels}));
  unit.conv = VELUMI_TRY_VALUE(fix_conv1d_weight_for_zluda(std::move(weight), std::move(bias), {.stride = stride}));
  unit.bn = VELUMI_TRY_VALUE(load_batch_norm(unit.out_channels, kBatchNormEps, weights.at("1")));
  return unit;
}

at::Tensor VerticalDownsample::forward(const at::Tensor& x) const {
  const std::int64_t n = x.size(0), c = x.size(1), h = x.size(2), w = x.size(3);
  at::Tensor columns = x.permute({0, 3, 1, 2}).reshape({n * w, c, h});
  at::Tensor y = conv.forward(columns);
  y = y.reshape({n, w, out_channels, y.size(2)}).permute({0, 2, 3, 1});
  return at::relu(bn.forward(y));
}

Result<Backbone> Backbone::load(const WeightStore& weights) {
  Backbone b;
  const WeightStore stem = weights.at("stem");
  b.stem1 = VELUMI_TRY_VALUE(load_conv_bn_relu(stem.at("0"), stem.at("1"), 3, 40, 7, {.padding = 3}));
  b.stem2 = VELUMI_TRY_VALUE(load_conv_bn_relu(stem.at("3"), stem.at("4"), 40, 80, 2, {.stride = 2}));
  b.stem3 = VELUMI_TRY_VALUE(load_conv_bn_relu(stem.at("6"), stem.at("7"), 80, 80, 3, {.padding = 1}));
  b.block1 = VELUMI_TRY_VALUE(load_block_stage(weights.at("block1"), 80, 4, 7, 3));
  const WeightStore down1 = weights.at("down1");
  b.down1 = VELUMI_TRY_VALUE(load_conv_bn_relu(down1.at("0"), down1.at("1"), 80, 160, 2, {.stride = 2}));
  b.block2 = VELUMI_TRY_VALUE(load_block_stage(weights.at("block2"), 160, 12, 7, 3));
  b.down2 = VELUMI_TRY_VALUE(VerticalDownsample::load(weights.at("down2"), 160, 2, 2));
  b.block3 = VELUMI_TRY_VALUE(load_block_stage(weights.at("block3"), 320, 10, 5, 2));
  b.down3 = VELUMI_TRY_VALUE(VerticalDownsample::load(weights.at("down3"), 320, 2, 2));
  b.block4 = VELUMI_TRY_VALUE(load_block_stage(weights.at("block4"), 320, 8, 3, 1));
  b.down4 = VELUMI_TRY_VALUE(VerticalDownsample::load(weights.at("down4"), 320, 3, 1));
  return b;
}

at::Tensor Backbone::forward(const at::Tensor& x) const {
  at::Tensor cur = stem3.forward(stem2.forward(stem1.forward(x)));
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
