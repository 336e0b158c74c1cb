/*
 * Builds the network's convolution blocks from stored weights and runs them. Conv is the base: its
 * loader merges convolution, batch norm and activation, and the larger blocks are made of it.
 * Bottleneck chains two, C3k runs two bottlenecks beside a bypass, and C3k2 collects the outputs
 * of a growing chain. Each loader computes its inner width with scaled_width, and its forward
 * depends on the channel counts fixed there.
 */
#include "ml/anime_text/blocks.h"

#include <cassert>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/batch_norm_folding.h"
#include "ml/common/layers/channels_last.h"

namespace velumi::ml::anime_text {

std::int64_t scaled_width(std::int64_t c, double e) {
  // Fractions are cut, not rounded: 129 · 0.5 = 64.5 gives 64. A negative or NaN product gives 0.
  const double v = static_cast<double>(c) * e;
  return v > 0 ? static_cast<std::int64_t>(v) : 0;
}

Result<Conv> Conv::load(const WeightStore& weights, std::int64_t c1, std::int64_t c2, std::int64_t k,
                        std::int64_t stride, bool explicit_padding, std::int64_t groups, bool act) {
  // For odd k, k / 2 keeps the map size at stride 1; with k = 3 and stride 2 a side of 640 becomes
  // 320.
  const ConvSettings settings{.padding = explicit_padding ? 3 : k / 2, .stride = stride, .groups = groups};
  const Conv2d conv = VELUMI_TRY_VALUE(load_conv2d_no_bias(c1, c2, k, settings, weights.at("conv")));
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(c2, kBatchNormEps, weights.at("bn")));
  // The fold comes before the activation is attached, since the batch norm acts on the
  // convolution's linear output.
  const Conv2d folded = VELUMI_TRY_VALUE(fold_batch_norm(conv, bn));
  return Conv{kernel_channels_last_on_cpu(act ? followed_by(folded, ConvActivation::silu) : folded), act};
}

at::Tensor Conv::forward(const at::Tensor& x) const {
  return act ? forward_then(conv, x, ConvActivation::silu) : conv.forward(x);
}

Result<Bottleneck> Bottleneck::load(const WeightStore& weights, std::int64_t c1, std::int64_t c2, bool shortcut,
                                    std::int64_t groups, std::int64_t k, double e) {
  const std::int64_t c_ = scaled_width(c2, e);
  Bottleneck b;
  b.cv1 = VELUMI_TRY_VALUE(Conv::load(weights.at("cv1"), c1, c_, k));
  b.cv2 = VELUMI_TRY_VALUE(Conv::load(weights.at("cv2"), c_, c2, k, 1, false, groups));
  // Inputs and outputs of different widths could not be summed, so the shortcut is then dropped
  // silently.
  b.add = shortcut && c1 == c2;
  return b;
}

at::Tensor Bottleneck::forward(const at::Tensor& x) const {
  at::Tensor y = cv2.forward(cv1.forward(x));
  // Adding into y leaves x intact; C3k2 still holds x as one of its parts.
  return add ? y.add_(x) : y;
}

Result<C3k> C3k::load(const WeightStore& weights, std::int64_t c1, std::int64_t c2, const C3kSettings& s) {
  const std::int64_t c_ = scaled_width(c2, s.expansion);
  C3k block;
  block.m0 = VELUMI_TRY_VALUE(Bottleneck::load(weights.at("m.0"), c_, c_, s.shortcut, s.groups, s.kernel, 1.0));
  block.m1 = VELUMI_TRY_VALUE(Bottleneck::load(weights.at("m.1"), c_, c_, s.shortcut, s.groups, s.kernel, 1.0));
  block.cv1 = VELUMI_TRY_VALUE(Conv::load(weights.at("cv1"), c1, c_, 1));
  block.cv2 = VELUMI_TRY_VALUE(Conv::load(weights.at("cv2"), c1, c_, 1));
  block.cv3 = VELUMI_TRY_VALUE(Conv::load(weights.at("cv3"), 2 * c_, c2, 1));
  return block;
}

at::Tensor C3k::forward(const at::Tensor& x) const {
  at::Tensor a = m1.forward(m0.forward(cv1.forward(x)));
  // The channel order is fixed by cv3's trained kernel: the bottleneck path first, then the
  // bypass.
  return cv3.forward(at::cat({a, cv2.forward(x)}, 1));
}

Result<C3k2> C3k2::load(const WeightStore& weights, std::int64_t c1, std::int64_t c2, std::int64_t n,
                        const C3k2Settings& s) {
  const std::int64_t c = scaled_width(c2, s.expansion);
  C3k2 block;
  for (std::int64_t i = 0; i < n; ++i) {
    const WeightStore inner = weights.at(fmt::format("m.{}", i));
    if (s.c3k)
      block.m.emplace_back(VELUMI_TRY_VALUE(C3k::load(inner, c, c, {.groups = s.groups, .shortcut = s.shortcut})));
    else
      block.m.emplace_back(VELUMI_TRY_VALUE(Bottleneck::load(inner, c, c, s.shortcut, s.groups, 3, 0.5)));
  }
  block.cv1 = VELUMI_TRY_VALUE(Conv::load(weights.at("cv1"), c1, 2 * c, 1));
  // Two halves of cv1 plus n inner outputs: c = 64 and n = 2 give 4 · 64 = 256 input channels.
  block.cv2 = VELUMI_TRY_VALUE(Conv::load(weights.at("cv2"), (2 + n) * c, c2, 1));
  return block;
}

at::Tensor C3k2::forward(const at::Tensor& x) const {
  // Both halves reach cv2 directly, but only the second, now the last part, feeds the first inner
  // block.
  std::vector<at::Tensor> parts = cv1.forward(x).chunk(2, 1);
  assert(!parts.empty() && "c3k2 chunk");
  parts.reserve(2 + m.size());
  for (const auto& inner : m)
    parts.push_back(std::visit([&](const auto& block) { return block.forward(parts.back()); }, inner));
  return cv2.forward(at::cat(parts, 1));
}

}  // namespace velumi::ml::anime_text
