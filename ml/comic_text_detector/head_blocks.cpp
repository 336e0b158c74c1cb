#include "ml/comic_text_detector/head_blocks.h"

#include <ATen/ATen.h>

namespace velumi::ml::comic_text_detector {

at::Tensor C3Bottleneck::forward(const at::Tensor& x) const {
  at::Tensor y = cv2.forward(cv1.forward(x));
  return shortcut ? x + y : y;
}

at::Tensor C3Block::forward(const at::Tensor& x) const {
  at::Tensor a = cv1.forward(x);
  for (const C3Bottleneck& b : m) a = b.forward(a);
  return cv3.forward(at::cat({a, cv2.forward(x)}, 1));
}

at::Tensor UpBlock::forward(const at::Tensor& x) const {
  return at::relu(bn.forward(up.forward(block.forward(x))));
}

Result<C3Block> load_c3_block(WeightStore weights, std::int64_t c1, std::int64_t c2) {
  const std::int64_t hidden = c2 / 2;
  C3Block block;
  block.cv1 = VELUMI_TRY_VALUE(load_conv_bn(weights.at("cv1"), c1, hidden, 1, 0));
  block.cv2 = VELUMI_TRY_VALUE(load_conv_bn(weights.at("cv2"), c1, hidden, 1, 0));
  block.cv3 = VELUMI_TRY_VALUE(load_conv_bn(weights.at("cv3"), 2 * hidden, c2, 1, 0));
  WeightStore m = weights.at("m").at("0");
  C3Bottleneck bottleneck;
  bottleneck.cv1 = VELUMI_TRY_VALUE(load_conv_bn(m.at("cv1"), hidden, hidden, 1, 0));
  bottleneck.cv2 = VELUMI_TRY_VALUE(load_conv_bn(m.at("cv2"), hidden, hidden, 3, 1));
  block.m.push_back(std::move(bottleneck));
  return block;
}

Result<UpBlock> load_up_block(WeightStore weights, std::int64_t c1, std::int64_t c2) {
  WeightStore seq = weights.at("conv");
  UpBlock block;
  block.block = VELUMI_TRY_VALUE(load_c3_block(seq.at("0"), c1, c2));
  block.up = VELUMI_TRY_VALUE(load_conv_transpose2d(seq.at("1"), c2, c2 / 2, 4, {.stride = 2, .padding = 1}, /*with_bias=*/false));
  block.bn = VELUMI_TRY_VALUE(load_batch_norm(c2 / 2, kHeadBatchNormEps, seq.at("2")));
  return block;
}

}  // namespace velumi::ml::comic_text_detector
