/*
 * Builds the residual backbone from stored weights and runs it on a batch of pixels. Loading walks
 * the configured stages, each a first bottleneck that may change channels and resolution followed
 * by ones that keep both, and then reads the stem. A forward pass sends one tensor through stem
 * and stages, keeps the map after each under a name, and at the end picks the maps that the
 * configuration asks for. Loading and running both return the first error they meet.
 */
#include "ml/comic_text_bubble_detector/resnet_backbone.h"

#include <algorithm>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/comic_text_bubble_detector/config.h"
#include "ml/common/layers/channels_last.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::comic_text_bubble_detector {
namespace {

// Supplies the two arguments that are the same for every convolution here. An absent activation
// leaves the output linear, as the shortcut and the last layer of a bottleneck need before their
// sum.
Result<RTDetrResNetConvNorm> load_conv_norm(const WeightStore& weights, std::int64_t in, std::int64_t out,
                                            std::int64_t k, std::int64_t stride,
                                            std::optional<std::string_view> activation, double eps) {
  return RTDetrResNetConvNorm::load(weights, in, out, k, stride, 1, activation, false, eps);
}

}  // namespace

Result<RTDetrResNetBottleneck> RTDetrResNetBottleneck::load(const WeightStore& weights,
                                                            const RTDetrResNetConfig& config, std::int64_t in,
                                                            std::int64_t out, std::int64_t stride, double eps) {
  RTDetrResNetBottleneck block;
  // The stride is tested before the channel counts, so a stride-2 layer gets a pooled shortcut
  // even when `in` equals `out`. The pool does the halving, hence stride 1 in its convolution.
  // With stride 1 and equal channels no weights are read and the input itself is the residual.
  if (stride == 2) {
    block.shortcut = VELUMI_TRY_VALUE(load_conv_norm(weights.at("shortcut.1"), in, out, 1, 1, std::nullopt, eps));
    block.shortcut_pooled = true;
  } else if (in != out) {
    block.shortcut = VELUMI_TRY_VALUE(load_conv_norm(weights.at("shortcut"), in, out, 1, 1, std::nullopt, eps));
  }
  // For 256 output channels the layers go in → 64 → 64 → 256. Integer division drops a remainder,
  // so `out` should be a multiple of 4.
  const std::int64_t mid = out / 4;
  const bool early = config.downsample_in_bottleneck;
  const std::string_view act = config.hidden_act;
  block.layer[0] = VELUMI_TRY_VALUE(load_conv_norm(weights.at("layer.0"), in, mid, 1, early ? stride : 1, act, eps));
  block.layer[1] = VELUMI_TRY_VALUE(load_conv_norm(weights.at("layer.1"), mid, mid, 3, early ? 1 : stride, act, eps));
  block.layer[2] = VELUMI_TRY_VALUE(load_conv_norm(weights.at("layer.2"), mid, out, 1, 1, std::nullopt, eps));
  block.activation = VELUMI_TRY_VALUE(parse_activation(config.hidden_act));
  return block;
}

at::Tensor RTDetrResNetBottleneck::forward(const at::Tensor& x) const {
  at::Tensor residual = x;
  if (shortcut) residual = shortcut->forward(shortcut_pooled ? at::avg_pool2d(x, {2, 2}, {2, 2}) : x);
  at::Tensor y = layer[2].forward(layer[1].forward(layer[0].forward(x)));
  // The activation follows the sum, not the last convolution. The sum is a fresh tensor, so
  // working in place cannot alter `x`, which `residual` may share.
  return activate_in_place(activation, y + residual);
}

Result<RTDetrResNetBackbone> RTDetrResNetBackbone::load(const WeightStore& weights, const RTDetrResNetConfig& config,
                                                        double eps) {
  RTDetrResNetBackbone backbone;
  const auto embedding = static_cast<std::int64_t>(config.embedding_size);
  // Entries of the longer list beyond the shorter one's length are ignored.
  const std::size_t stage_count = std::min(config.hidden_sizes.size(), config.depths.size());
  for (std::size_t i = 0; i < stage_count; ++i) {
    const WeightStore stage = weights.at(fmt::format("encoder.stages.{}", i));
    const auto out = static_cast<std::int64_t>(config.hidden_sizes[i]);
    // Each stage takes the channels its predecessor puts out, the first those of the stem: with
    // the default sizes the inputs are 64, 256, 512 and 1024.
    const std::int64_t in = i == 0 ? embedding : static_cast<std::int64_t>(config.hidden_sizes[i - 1]);
    const std::int64_t stride = (i > 0 || config.downsample_in_first_stage) ? 2 : 1;
    std::vector<RTDetrResNetBottleneck> layers;
    layers.push_back(VELUMI_TRY_VALUE(RTDetrResNetBottleneck::load(stage.at("layers.0"), config, in, out, stride, eps)));
    // Layer 0 is already loaded, so a depth of 3 adds layers 1 and 2. These keep channels and
    // resolution and therefore have identity shortcuts.
    for (std::uint64_t j = 1; j < config.depths[i]; ++j)
      layers.push_back(VELUMI_TRY_VALUE(
          RTDetrResNetBottleneck::load(stage.at(fmt::format("layers.{}", j)), config, out, out, 1, eps)));
    backbone.stages.push_back(std::move(layers));
  }
  const WeightStore stem = weights.at("embedder");
  const std::int64_t half = embedding / 2;
  const auto channels = static_cast<std::int64_t>(config.num_channels);
  const std::string_view act = config.hidden_act;
  // With an embedding size of 64 and three input channels the stem goes 3 → 32 → 32 → 64. Only its
  // first convolution has stride 2; the max pool in `forward` halves the map again.
  backbone.embedder.push_back(VELUMI_TRY_VALUE(load_conv_norm(stem.at("embedder.0"), channels, half, 3, 2, act, eps)));
  backbone.embedder.push_back(VELUMI_TRY_VALUE(load_conv_norm(stem.at("embedder.1"), half, half, 3, 1, act, eps)));
  backbone.embedder.push_back(VELUMI_TRY_VALUE(load_conv_norm(stem.at("embedder.2"), half, embedding, 3, 1, act, eps)));
  backbone.out_channels = VELUMI_TRY_VALUE(resnet_out_channels(config));
  backbone.out_features = config.out_features;
  backbone.num_channels = channels;
  return backbone;
}

Result<std::vector<at::Tensor>> RTDetrResNetBackbone::forward(const at::Tensor& pixels) const {
  // The rank comes first because reading dimension 1 of a tensor without one would throw.
  if (pixels.dim() != 4) return fail("RT-DETR backbone takes a tensor of rank 4, got rank {}", pixels.dim());
  if (pixels.size(1) != num_channels)
    return fail("input channel mismatch for RT-DETR backbone: expected {}, got {}", num_channels, pixels.size(1));
  // Copies of a tensor share its data, so recording a map is cheap, but every recorded map stays
  // in memory until the function returns.
  std::vector<std::pair<std::string, at::Tensor>> named;
  VELUMI_TRY(engine_result([&]() -> Result<void> {
    at::Tensor x = map_channels_last_on_cpu(pixels);
    for (const RTDetrResNetConvNorm& block : embedder) x = block.forward(x);
    // A zero border, not −∞: a window at the edge never yields less than 0.
    x = at::max_pool2d(at::constant_pad_nd(x, {1, 1, 1, 1}, 0.0), {3, 3}, {2, 2});
    named.emplace_back("stem", x);
    trace(x, "backbone.stem");
    // With the default strides a 64 × 64 input leaves the stem at 16 × 16 and the four stages at
    // 16, 8, 4 and 2 pixels a side.
    for (std::size_t s = 0; s < stages.size(); ++s) {
      for (const RTDetrResNetBottleneck& layer : stages[s]) {
        // Asked before every bottleneck, so that a cancelled run ends without computing the
        // remaining layers.
        VELUMI_TRY(check_cancelled());
        x = layer.forward(x);
      }
      // Feature names count from 1 while the weight names count from 0: "stage1" is the output of
      // "encoder.stages.0".
      named.emplace_back(fmt::format("stage{}", s + 1), x);
      trace(x, "backbone.stage", static_cast<std::int64_t>(s + 1));
    }
    return {};
  }));
  std::vector<at::Tensor> selected;
  // Walking the requested names, not the recorded maps, gives the result the order of
  // `out_features`. A name listed twice yields its map twice, and an unknown one fails only after
  // the whole pass.
  for (const std::string& name : out_features) {
    auto it = std::ranges::find(named, name, &std::pair<std::string, at::Tensor>::first);
    if (it == named.end()) return fail("missing RT-DETR backbone feature {}", name);
    selected.push_back(it->second);
  }
  return selected;
}

}  // namespace velumi::ml::comic_text_bubble_detector
