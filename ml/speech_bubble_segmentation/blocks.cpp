/*
 * Loads and runs the convolution blocks of the balloon network. Loading works from the bottom up:
 * the composite loaders call load_conv with the sub-store of each child, and the first failure
 * ends the whole load, so no half-filled block is returned. The channel counts in a loader mirror
 * the concatenation in the matching forward, so the two must change together.
 */
#include "ml/speech_bubble_segmentation/blocks.h"

#include <ATen/ATen.h>

#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/batch_norm_folding.h"
#include "ml/common/layers/channels_last.h"
#include "ml/yolov5/blocks.h"

namespace velumi::ml::speech_bubble_segmentation {

// load_conv attaches the same activation to the convolution; change both together.
at::Tensor Conv::forward(const at::Tensor& x) const { return forward_then(conv, x, ConvActivation::silu); }

at::Tensor Bottleneck::forward(const at::Tensor& x) const {
  at::Tensor t = cv2.forward(cv1.forward(x));
  // Adding in place is fine because `t` is the fresh output of cv2. `x` must stay untouched: C2f
  // still holds it for its concatenation.
  return add ? t.add_(x) : t;
}

at::Tensor C2f::forward(const at::Tensor& x) const {
  at::Tensor t = cv1.forward(x);
  std::vector<at::Tensor> parts = t.chunk(2, 1);
  parts.reserve(2 + m.size());
  // Only the second half feeds the chain; the first goes straight to the concatenation. With two
  // bottlenecks the list ends at four maps.
  for (const Bottleneck& b : m) parts.push_back(b.forward(parts.back()));
  return cv2.forward(at::cat(parts, 1));
}

at::Tensor Sppf::forward(const at::Tensor& x) const {
  at::Tensor a = cv1.forward(x);
  // Each pool runs on the previous result, so with k = 5 the windows reach 5, 9 and 13 cells. `k`
  // must be odd: only then does padding by k / 2 keep the map size that the concatenation needs.
  at::Tensor y1 = yolo_v5::sppf_max_pool(a, k / 2, k);
  at::Tensor y2 = yolo_v5::sppf_max_pool(y1, k / 2, k);
  at::Tensor y3 = yolo_v5::sppf_max_pool(y2, k / 2, k);
  return cv2.forward(at::cat({a, y1, y2, y3}, 1));
}

at::Tensor HeadBranch::forward(const at::Tensor& x) const { return out.forward(second.forward(first.forward(x))); }

at::Tensor Proto::forward(const at::Tensor& x) const {
  return cv3.forward(cv2.forward(upsample.forward(cv1.forward(x))));
}

Result<Conv> load_conv(const WeightStore& weights, std::int64_t c1, std::int64_t c2, std::int64_t k,
                       std::int64_t stride, std::optional<std::int64_t> padding) {
  const ConvSettings settings{.padding = padding.value_or(k / 2), .stride = stride};
  const Conv2d conv = VELUMI_TRY_VALUE(load_conv2d_no_bias(c1, c2, k, settings, weights.at("conv")));
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(c2, kBatchNormEps, weights.at("bn")));
  // Folding is possible because the norm's statistics are fixed at inference, which makes it a
  // per-channel scale and shift. The memory layout is set last, on the folded kernel.
  return Conv{
      kernel_channels_last_on_cpu(followed_by(VELUMI_TRY_VALUE(fold_batch_norm(conv, bn)), ConvActivation::silu))};
}

Result<C2f> load_c2f(const WeightStore& weights, std::int64_t c1, std::int64_t c2, std::int64_t n, bool shortcut) {
  // For c2 = 96, c is 48; with n = 2, cv2 then takes (2 + 2) · 48 = 192 channels.
  const auto c = static_cast<std::int64_t>(static_cast<double>(c2) * 0.5);
  C2f block;
  block.cv1 = VELUMI_TRY_VALUE(load_conv(weights.at("cv1"), c1, 2 * c, 1, 1, 0));
  block.cv2 = VELUMI_TRY_VALUE(load_conv(weights.at("cv2"), (2 + n) * c, c2, 1, 1, 0));
  for (std::int64_t i = 0; i < n; ++i) {
    const WeightStore m = weights.at(fmt::format("m.{}", i));
    Bottleneck b;
    b.cv1 = VELUMI_TRY_VALUE(load_conv(m.at("cv1"), c, c, 3, 1));
    b.cv2 = VELUMI_TRY_VALUE(load_conv(m.at("cv2"), c, c, 3, 1));
    b.add = shortcut;
    block.m.push_back(std::move(b));
  }
  return block;
}

Result<Sppf> load_sppf(const WeightStore& weights, std::int64_t c1, std::int64_t c2) {
  const std::int64_t hidden = c1 / 2;
  Sppf block;
  block.cv1 = VELUMI_TRY_VALUE(load_conv(weights.at("cv1"), c1, hidden, 1, 1, 0));
  // Four maps are joined, the input of the pools and their three results: c1 = 576 gives 4 · 288 =
  // 1152 channels.
  block.cv2 = VELUMI_TRY_VALUE(load_conv(weights.at("cv2"), 4 * hidden, c2, 1, 1, 0));
  block.k = 5;
  return block;
}

// `in` comes last here, whereas load_conv takes its input channels first; swapped arguments would
// still compile.
Result<HeadBranch> load_head_branch(const WeightStore& weights, std::int64_t hidden, std::int64_t out,
                                    std::int64_t in) {
  HeadBranch branch;
  branch.first = VELUMI_TRY_VALUE(load_conv(weights.at("0"), in, hidden, 3, 1, 1));
  branch.second = VELUMI_TRY_VALUE(load_conv(weights.at("1"), hidden, hidden, 3, 1, 1));
  branch.out =
      kernel_channels_last_on_cpu(VELUMI_TRY_VALUE(load_conv2d(hidden, out, 1, ConvSettings{}, weights.at("2"))));
  return branch;
}

Result<HeadBranch> load_box_branch(const WeightStore& weights, std::int64_t hidden, std::int64_t reg_max,
                                   std::int64_t in) {
  // In YOLOv8 each of the four box sides gets `reg_max` bins, so 16 bins make 64 output channels.
  return load_head_branch(weights, hidden, 4 * reg_max, in);
}

Result<Proto> load_proto(const WeightStore& weights, std::int64_t c3, std::int64_t prototypes, std::int64_t masks) {
  Proto proto;
  proto.cv1 = VELUMI_TRY_VALUE(load_conv(weights.at("cv1"), c3, prototypes, 3, 1, 1));
  // Kernel 2 with stride 2 doubles each side exactly: (80 - 1) · 2 + 2 = 160.
  proto.upsample = kernel_channels_last_on_cpu(VELUMI_TRY_VALUE(
      load_conv_transpose2d(weights.at("upsample"), prototypes, prototypes, 2, {.stride = 2}, /*with_bias=*/true)));
  proto.cv2 = VELUMI_TRY_VALUE(load_conv(weights.at("cv2"), prototypes, prototypes, 3, 1, 1));
  proto.cv3 = VELUMI_TRY_VALUE(load_conv(weights.at("cv3"), prototypes, masks, 1, 1, 0));
  return proto;
}

}  // namespace velumi::ml::speech_bubble_segmentation
