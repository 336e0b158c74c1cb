/*
 * Turns the encoder's fused maps and the backbone's stride-4 map into mask features, and builds
 * the layers for it from config and weights. Loading checks the config lists first, then sorts the
 * levels by stride, so that index 0 means the finest level for the strides as well as for the
 * scale heads. The forward pass relies on that order: the first head's output fixes the height and
 * width to which the other heads' outputs are resized before they are added. Only then does the
 * branch double the sum and add the stride-4 detail.
 */
#include "ml/pp_doclayout_v3/mask_feature_head.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/detr/bilinear_sampling.h"
#include "ml/common/list_ops.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

// Runs before the lists are indexed: the loaders read mask_feature_channels[0] and [1] and take
// strides[0] as the finest. A stride of 0 would give log2 = −∞ in scale_head_depth and no usable
// layer count.
Result<void> check_mask_lists(const PPDocLayoutV3Config& c) {
  if (c.mask_feature_channels.size() < 2)
    return fail("mask_feature_channels has {} entries, the mask branch needs 2", c.mask_feature_channels.size());
  if (c.feat_strides.empty()) return fail("feat_strides is empty, the mask branch needs at least one level");
  for (std::size_t i = 0; i < c.feat_strides.size(); ++i)
    if (c.feat_strides[i] == 0) return fail("feat_strides entry {} is 0, strides must be at least 1", i);
  return {};
}

// Each round adds a 3 × 3 convolution and, on levels coarser than the finest, a doubling. Stride
// 32 over finest 8 has depth 2, so the output is 4 times the input's size, that of the finest
// level; the first convolution maps d to fc channels, later ones fc to fc.
Result<ScaleHead> load_scale_head(const WeightStore& weights, std::uint64_t stride, std::uint64_t finest,
                                  std::int64_t d, std::int64_t fc, double eps) {
  ScaleHead head;
  const std::uint64_t depth = scale_head_depth(stride, finest);
  for (std::uint64_t c = 0; c < depth; ++c) {
    // The number comes from the entries so far, not from c, because upsample entries take a number
    // without having weights: with depth 2 the convolutions are read from layers.0 and layers.2.
    const WeightStore entry = weights.at(fmt::format("layers.{}", head.entries.size()));
    head.entries.emplace_back(VELUMI_TRY_VALUE(ConvNormLayer::load_3x3_silu(entry, c == 0 ? d : fc, fc, eps)));
    if (stride != finest) head.entries.emplace_back(UpsampleByTwo{});
  }
  return head;
}

Result<MaskFeatureHead> load_mask_feature_head(const WeightStore& weights, const PPDocLayoutV3Config& c) {
  MaskFeatureHead head;
  // Strides {32, 8, 16} give the order {1, 2, 0} and the sorted strides {8, 16, 32}. The weights'
  // scale_heads.{i} follow the sorted position, not the position in feat_strides.
  head.level_order = mask_level_order(c.feat_strides);
  const auto strides = VELUMI_TRY_VALUE(select_levels<std::uint64_t>(head.level_order, c.feat_strides));
  const auto fc = static_cast<std::int64_t>(c.mask_feature_channels[0]);
  const auto oc = static_cast<std::int64_t>(c.mask_feature_channels[1]);
  const auto d = static_cast<std::int64_t>(c.encoder_hidden_dim);
  for (std::size_t i = 0; i < strides.size(); ++i)
    head.scale_heads.push_back(VELUMI_TRY_VALUE(load_scale_head(weights.at(fmt::format("scale_heads.{}", i)),
                                                                strides[i], strides[0], d, fc, c.batch_norm_eps)));
  head.output_conv = VELUMI_TRY_VALUE(ConvNormLayer::load_3x3_silu(weights.at("output_conv"), fc, oc, c.batch_norm_eps));
  return head;
}

}  // namespace

std::vector<std::size_t> mask_level_order(std::span<const std::uint64_t> strides) {
  std::vector<std::size_t> order(strides.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return strides[a] < strides[b]; });
  return order;
}

std::uint64_t scale_head_depth(std::uint64_t stride, std::uint64_t finest) {
  // Stride 32 over finest 8 gives 5 − 3 = 2; equal strides give 0, which the last line raises to
  // one convolution.
  const float levels = std::log2(static_cast<float>(stride)) - std::log2(static_cast<float>(finest));
  // Clamped before the cast, since converting a negative float to an unsigned integer is
  // undefined.
  const auto depth = static_cast<std::uint64_t>(std::max(0.0f, levels));
  return std::max<std::uint64_t>(1, depth);
}

Result<at::Tensor> ScaleHead::forward(const at::Tensor& x) const {
  at::Tensor y = x;
  for (const auto& entry : entries) {
    if (const auto* conv = std::get_if<ConvNormLayer>(&entry)) {
      y = VELUMI_TRY_VALUE(engine_result([&]() -> Result<at::Tensor> { return conv->forward(y); }));
    } else {
      y = VELUMI_TRY_VALUE(bilinear_resize(y, 2 * y.size(2), 2 * y.size(3)));
    }
  }
  return y;
}

Result<at::Tensor> MaskFeatureHead::forward(const std::vector<at::Tensor>& maps) const {
  if (maps.size() < scale_heads.size())
    return fail("feat_strides has {} entries but the encoder gave {} fused maps", scale_heads.size(), maps.size());
  const auto selected = VELUMI_TRY_VALUE(select_feature_levels(level_order, maps));
  // Index 0 exists because loading refuses an empty feat_strides.
  at::Tensor out = VELUMI_TRY_VALUE(scale_heads[0].forward(selected[0]));
  for (std::size_t i = 1; i < scale_heads.size() && i < selected.size(); ++i) {
    at::Tensor t = VELUMI_TRY_VALUE(scale_heads[i].forward(selected[i]));
    // Doubling need not land exactly on the finest size: a 13-row level doubles to 26 rows where
    // the finest may have 25, and the sum needs equal shapes.
    t = VELUMI_TRY_VALUE(bilinear_resize(t, out.size(2), out.size(3)));
    out = VELUMI_TRY_VALUE(engine_result([&]() -> Result<at::Tensor> { return out + t; }));
  }
  trace(out, "mask.head_sum");
  return engine_result([&]() -> Result<at::Tensor> { return output_conv.forward(out); });
}

at::Tensor EncoderMaskOutput::forward(const at::Tensor& x) const { return conv.forward(base_conv.forward(x)); }

Result<MaskBranch> MaskBranch::load(const WeightStore& encoder, const PPDocLayoutV3Config& config) {
  // Must stay first: the next line already reads mask_feature_channels[1].
  VELUMI_TRY(check_mask_lists(config));
  const auto oc = static_cast<std::int64_t>(config.mask_feature_channels[1]);
  const double eps = config.batch_norm_eps;
  MaskBranch branch;
  branch.mask_feature_head = VELUMI_TRY_VALUE(load_mask_feature_head(encoder.at("mask_feature_head"), config));
  branch.encoder_mask_lateral = VELUMI_TRY_VALUE(ConvNormLayer::load_3x3_silu(
      encoder.at("encoder_mask_lateral"), static_cast<std::int64_t>(config.x4_feat_dim), oc, eps));
  const WeightStore output = encoder.at("encoder_mask_output");
  branch.encoder_mask_output.base_conv = VELUMI_TRY_VALUE(ConvNormLayer::load_3x3_silu(output.at("base_conv"), oc, oc, eps));
  branch.encoder_mask_output.conv = VELUMI_TRY_VALUE(
      load_conv2d(oc, static_cast<std::int64_t>(config.num_prototypes), 1, {}, output.at("conv")));
  return branch;
}

Result<at::Tensor> MaskBranch::forward(const std::vector<at::Tensor>& fused, const at::Tensor& x4) const {
  at::Tensor m = VELUMI_TRY_VALUE(mask_feature_head.forward(fused));
  trace(m, "mask.head");
  // The lateral's output is added element by element, so the doubled size has to fit it. With a
  // finest stride of 8 it does: an input 640 wide has 80 columns there and 160 in the stride-4
  // map.
  m = VELUMI_TRY_VALUE(bilinear_resize(m, 2 * m.size(2), 2 * m.size(3)));
  return engine_result([&]() -> Result<at::Tensor> {
    m = m + encoder_mask_lateral.forward(x4);
    trace(m, "mask.fused_x4");
    at::Tensor features = encoder_mask_output.forward(m);
    trace(features, "mask.features");
    return features;
  });
}

}  // namespace velumi::ml::pp_doclayout_v3
