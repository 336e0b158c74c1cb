/*
 * Builds a convolutional image backbone from a config and its weights, then runs it to get one
 * feature map per stage. Loading checks the config's list lengths first, because the loaders below
 * index those lists without bounds checks. Weight scopes follow the nesting of stages, blocks and
 * layers, so the loop indices are part of the tensor names. At run time the stem feeds the first
 * stage, and each later stage takes the map of the one before.
 */
#include "ml/pp_doclayout_v3/hgnet_v2.h"

#include <string_view>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

// The length of stage_in_channels sets the number of stages, and the other stage lists must reach
// at least that far. With four stages, a stage_kernel_size of three entries fails, while one of
// five passes and its last entry goes unread.
Result<void> check_backbone_lists(const HGNetV2Config& c) {
  if (c.stem_channels.size() < 3)
    return fail("backbone_config.stem_channels has {} entries, the stem needs 3", c.stem_channels.size());
  if (c.stem_strides.size() < 5)
    return fail("backbone_config.stem_strides has {} entries, the stem needs 5", c.stem_strides.size());
  const std::size_t stages = c.stage_in_channels.size();
  const std::pair<std::string_view, std::size_t> lists[] = {
      {"stage_mid_channels", c.stage_mid_channels.size()},
      {"stage_out_channels", c.stage_out_channels.size()},
      {"stage_num_blocks", c.stage_num_blocks.size()},
      {"stage_downsample", c.stage_downsample.size()},
      {"stage_downsample_strides", c.stage_downsample_strides.size()},
      {"stage_light_block", c.stage_light_block.size()},
      {"stage_kernel_size", c.stage_kernel_size.size()},
      {"stage_numb_of_layers", c.stage_numb_of_layers.size()},
  };
  for (const auto& [name, size] : lists)
    if (size < stages)
      return fail("backbone_config.{} has {} entries, fewer than the {} stages of stage_in_channels", name, size,
                  stages);
  return {};
}

auto to_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Channel counts chain from the three stem entries. With the defaults 3, 32, 48 the layers map 3 →
// 32, 32 → 16, 16 → 32, 64 → 32 and 32 → 48; strides 2 in stem1 and stem3 give the reduction by
// four.
Result<HGNetV2Embeddings> load_embeddings(const WeightStore& weights, const HGNetV2Config& c, double eps) {
  const std::int64_t c0 = to_i64(c.stem_channels[0]), c1 = to_i64(c.stem_channels[1]), c2 = to_i64(c.stem_channels[2]);
  const auto& s = c.stem_strides;
  const bool lab = c.use_learnable_affine_block;
  const std::string_view act = c.hidden_act;
  HGNetV2Embeddings stem;
  stem.num_channels = to_i64(c.num_channels);
  stem.stem1 = VELUMI_TRY_VALUE(ConvLayer::load(weights.at("stem1"), c0, c1, 3, to_i64(s[0]), 1, act, lab, eps));
  stem.stem2a = VELUMI_TRY_VALUE(ConvLayer::load(weights.at("stem2a"), c1, c1 / 2, 2, to_i64(s[1]), 1, act, lab, eps));
  stem.stem2b = VELUMI_TRY_VALUE(ConvLayer::load(weights.at("stem2b"), c1 / 2, c1, 2, to_i64(s[2]), 1, act, lab, eps));
  // Takes twice c1 because the forward pass joins the pooled branch and the stem2b branch, each c1
  // channels wide.
  stem.stem3 = VELUMI_TRY_VALUE(ConvLayer::load(weights.at("stem3"), 2 * c1, c1, 3, to_i64(s[3]), 1, act, lab, eps));
  stem.stem4 = VELUMI_TRY_VALUE(ConvLayer::load(weights.at("stem4"), c1, c2, 1, to_i64(s[4]), 1, act, lab, eps));
  return stem;
}

// One stage's sizes, shared by its blocks. A block's input width is passed separately, since it
// differs between the first block and the rest.
struct StageShape {
  std::int64_t in, mid, out, layers, kernel;
  bool light, lab;
};

Result<HGNetV2Block> load_block(const WeightStore& weights, const StageShape& st, std::int64_t block_in,
                                bool residual, double eps) {
  HGNetV2Block block;
  block.residual = residual;
  for (std::int64_t l = 0; l < st.layers; ++l) {
    const WeightStore layer_weights = weights.at(fmt::format("layers.{}", l));
    // Only the first layer sees the block's input width; later layers read the mid channels of the
    // layer before.
    const std::int64_t layer_in = l == 0 ? block_in : st.mid;
    HGNetV2Layer layer;
    if (st.light) {
      // The 1 × 1 half mixes channels and has neither activation nor affine block; conv2 supplies
      // both. Its group count equals its channel count, which makes it depthwise.
      layer.conv1 = VELUMI_TRY_VALUE(
          ConvLayer::load(layer_weights.at("conv1"), layer_in, st.mid, 1, 1, 1, std::nullopt, false, eps));
      layer.conv2 = VELUMI_TRY_VALUE(
          ConvLayer::load(layer_weights.at("conv2"), st.mid, st.mid, st.kernel, 1, st.mid, "relu", st.lab, eps));
    } else {
      layer.conv1 =
          VELUMI_TRY_VALUE(ConvLayer::load(layer_weights, layer_in, st.mid, st.kernel, 1, 1, "relu", st.lab, eps));
    }
    block.layers.push_back(std::move(layer));
  }
  // The squeeze reads the block's input joined with every layer's output. In the first default
  // stage that is 48 + 6 · 48 = 336 channels, squeezed to 64 and then expanded to 128.
  const std::int64_t total = block_in + st.layers * st.mid;
  block.aggregation_squeeze =
      VELUMI_TRY_VALUE(ConvLayer::load(weights.at("aggregation.0"), total, st.out / 2, 1, 1, 1, "relu", st.lab, eps));
  block.aggregation_excitation = VELUMI_TRY_VALUE(
      ConvLayer::load(weights.at("aggregation.1"), st.out / 2, st.out, 1, 1, 1, "relu", st.lab, eps));
  return block;
}

Result<HGNetV2Stage> load_stage(const WeightStore& weights, const HGNetV2Config& c, std::size_t i, double eps) {
  const StageShape st{.in = to_i64(c.stage_in_channels[i]),
                      .mid = to_i64(c.stage_mid_channels[i]),
                      .out = to_i64(c.stage_out_channels[i]),
                      .layers = to_i64(c.stage_numb_of_layers[i]),
                      .kernel = to_i64(c.stage_kernel_size[i]),
                      .light = c.stage_light_block[i],
                      .lab = c.use_learnable_affine_block};
  HGNetV2Stage stage;
  // One group per channel and an unchanged channel count: this layer just lowers the resolution,
  // and the first block then changes the width.
  if (c.stage_downsample[i])
    stage.downsample = VELUMI_TRY_VALUE(ConvLayer::load(weights.at("downsample"), st.in, st.in, 3,
                                                        to_i64(c.stage_downsample_strides[i]), st.in, std::nullopt,
                                                        false, eps));
  for (std::uint64_t j = 0; j < c.stage_num_blocks[i]; ++j) {
    // Blocks after the first take and return st.out channels, so their input can be added to their
    // output. The first may change the width, as from 48 to 128 in the default first stage, and
    // therefore gets no residual.
    const std::int64_t block_in = j == 0 ? st.in : st.out;
    stage.blocks.push_back(
        VELUMI_TRY_VALUE(load_block(weights.at(fmt::format("blocks.{}", j)), st, block_in, j != 0, eps)));
  }
  return stage;
}

}  // namespace

// The pad list starts from the last dimension: left 0, right 1, then top 0, bottom 1. A 3 × 3 map
// becomes 4 × 4 with its content in the top left corner.
at::Tensor pad_bottom_right(const at::Tensor& x) { return at::constant_pad_nd(x, {0, 1, 0, 1}, 0.0); }

at::Tensor stem_max_pool(const at::Tensor& x) {
  // The maximum of the four shifted views of the padded map: the same values
  // as a 2 × 2 max pool at stride 1 (NaN included), in element-wise passes
  // that vectorise, where the engine's pooling kernel for this window is a
  // scalar loop many times slower.
  const at::Tensor padded = pad_bottom_right(x);
  const std::int64_t h = x.size(2), w = x.size(3);
  // Each view is the padded map shifted by (dy, dx) and cut back to h × w, without a copy.
  // Position (i, j) across the four views therefore covers the 2 × 2 window that starts at (i, j).
  auto view = [&](std::int64_t dy, std::int64_t dx) { return padded.narrow(2, dy, h).narrow(3, dx, w); };
  return at::maximum(at::maximum(view(0, 0), view(0, 1)), at::maximum(view(1, 0), view(1, 1)));
}

Result<at::Tensor> HGNetV2Embeddings::forward(const at::Tensor& x) const {
  // The rank test comes first because size(1) throws on a tensor with fewer than two dimensions,
  // and these checks run outside engine_result.
  if (x.dim() != 4) return fail("HGNetV2 embeddings take a tensor of rank 4, got rank {}", x.dim());
  if (x.size(1) != num_channels)
    return fail("input channel mismatch for HGNetV2 embeddings: expected {}, got {}", num_channels, x.size(1));
  return engine_result([&]() -> Result<at::Tensor> {
    at::Tensor e = stem1.forward(x);
    // A 2 × 2 window at stride 1 fits one time fewer along each axis, so each padding makes up the
    // lost row and column. The result must keep the height and width of the pooled branch, or the
    // two cannot be joined.
    at::Tensor b = stem2b.forward(pad_bottom_right(stem2a.forward(pad_bottom_right(e))));
    at::Tensor p = stem_max_pool(e);
    trace(b, "backbone.stem2");
    trace(p, "backbone.stem_pool");
    // The pooled branch goes first: the input channels of stem3's weights are tied to this order.
    return stem4.forward(stem3.forward(at::cat({p, b}, 1)));
  });
}

at::Tensor HGNetV2Layer::forward(const at::Tensor& x) const {
  at::Tensor y = conv1.forward(x);
  return conv2 ? conv2->forward(y) : y;
}

// Each layer reads the output just before it, starting from x. The list is joined in that order, x
// first, which the squeeze weights depend on. In a residual block x thus counts twice, once in the
// join and once in the final sum.
at::Tensor HGNetV2Block::forward(const at::Tensor& x) const {
  std::vector<at::Tensor> outputs{x};
  outputs.reserve(layers.size() + 1);
  for (const HGNetV2Layer& layer : layers) outputs.push_back(layer.forward(outputs.back()));
  at::Tensor y = aggregation_excitation.forward(aggregation_squeeze.forward(at::cat(outputs, 1)));
  return residual ? y + x : y;
}

at::Tensor HGNetV2Stage::forward(const at::Tensor& x) const {
  at::Tensor y = downsample ? downsample->forward(x) : x;
  for (const HGNetV2Block& block : blocks) y = block.forward(y);
  return y;
}

Result<HGNetV2Backbone> HGNetV2Backbone::load(const WeightStore& weights, const HGNetV2Config& config, double eps) {
  // Has to precede load_embeddings and load_stage, which read list entries by index.
  VELUMI_TRY(check_backbone_lists(config));
  HGNetV2Backbone backbone;
  backbone.embedder = VELUMI_TRY_VALUE(load_embeddings(weights.at("embedder"), config, eps));
  const WeightStore stages = weights.at("encoder").at("stages");
  for (std::size_t i = 0; i < config.stage_in_channels.size(); ++i)
    backbone.stages.push_back(VELUMI_TRY_VALUE(load_stage(stages.at(fmt::format("{}", i)), config, i, eps)));
  return backbone;
}

// With the default strides the four maps are at 1/4, 1/8, 1/16 and 1/32 of the input size, as the
// first stage has no downsampling layer.
Result<std::vector<at::Tensor>> HGNetV2Backbone::forward(const at::Tensor& pixel_values) const {
  at::Tensor x = VELUMI_TRY_VALUE(embedder.forward(map_channels_last_on_cpu(pixel_values)));
  trace(x, "backbone.embedder");
  return engine_result([&]() -> Result<std::vector<at::Tensor>> {
    std::vector<at::Tensor> maps;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      // Tested once per stage, so a cancelled run does not start the next one.
      VELUMI_TRY(check_cancelled());
      x = stages[i].forward(x);
      trace(x, "backbone.stage", static_cast<std::int64_t>(i));
      // Stores a handle that shares the tensor's data. The next pass points x at a new result and
      // does not write into the stored map, so the stages must not work in place on their input.
      maps.push_back(x);
    }
    return maps;
  });
}

}  // namespace velumi::ml::pp_doclayout_v3
