/*
 * Turns one feature map per level into the same number of fused maps plus mask features. Loading
 * checks the configured level indices, then builds one transformer stack per encode_proj_layers
 * entry and, for N levels, N − 1 entries in each of the four fusion lists. A forward flattens each
 * named map to tokens, runs its stack, and puts the result back in the same slot. The maps then go
 * through fuse_feature_levels, and the fused maps feed the mask branch together with x4. The order
 * matters, because fusion must see the transformer's output and the mask branch the fused maps.
 */
#include "ml/pp_doclayout_v3/hybrid_encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

// An index equal to the level count is already out of range: with three levels, 0 to 2 pass and 3
// fails. An empty encode_proj_layers passes and means that no transformer runs before the fusion.
Result<void> check_encoder_levels(const PPDocLayoutV3Config& c) {
  if (c.encoder_in_channels.empty()) return fail("encoder_in_channels is empty, the hybrid encoder needs a level");
  for (std::uint64_t level : c.encode_proj_layers)
    if (level >= c.encoder_in_channels.size())
      return fail("encode_proj_layers names level {}, but encoder_in_channels has {} levels", level,
                  c.encoder_in_channels.size());
  return {};
}

// The activation is held as a view, so the record is meant for use while the config is alive, as
// in the load loop below.
EncoderLayerSizes encoder_layer_sizes(const PPDocLayoutV3Config& c) {
  return {.width = static_cast<std::int64_t>(c.encoder_hidden_dim),
          .heads = static_cast<std::int64_t>(c.encoder_attention_heads),
          .ffn_width = static_cast<std::int64_t>(c.encoder_ffn_dim),
          .activation = c.encoder_activation_function,
          .layer_norm_eps = c.layer_norm_eps,
          .normalize_before = c.normalize_before};
}

// m = d · expansion, truncated toward zero; a negative or NaN product is 0.
std::int64_t csp_inner_width(std::int64_t d, double expansion) {
  // With d = 256, an expansion of 0.5 gives 128, and 1.0 gives 256, which equals d and so makes
  // CspRepLayer::load leave out conv3.
  const double m = static_cast<double>(d) * expansion;
  // The negated comparison also catches NaN, for which m <= 0.0 would be false.
  if (!(m > 0.0)) return 0;
  // Converting a double outside the 64-bit range is undefined, so the bound sits just below 2^63,
  // about 9.22e18.
  if (m >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(m);
}

}  // namespace

Result<PPDocLayoutV3EncoderLayer> PPDocLayoutV3EncoderLayer::load(const WeightStore& weights,
                                                                 const EncoderLayerSizes& sizes) {
  const std::int64_t d = sizes.width;
  PPDocLayoutV3EncoderLayer layer;
  layer.self_attn = VELUMI_TRY_VALUE(MultiHeadAttention::load(weights.at("self_attn"), d, sizes.heads));
  layer.self_attn_layer_norm =
      VELUMI_TRY_VALUE(load_layer_norm(d, sizes.layer_norm_eps, weights.at("self_attn_layer_norm")));
  // The feed-forward gets the layer's own store and not a child, because "fc1" and "fc2" lie
  // directly beside the two norms.
  layer.feed_forward = VELUMI_TRY_VALUE(FeedForward::load(weights, d, sizes.ffn_width, sizes.activation));
  layer.final_layer_norm = VELUMI_TRY_VALUE(load_layer_norm(d, sizes.layer_norm_eps, weights.at("final_layer_norm")));
  layer.normalize_before = sizes.normalize_before;
  return layer;
}

at::Tensor PPDocLayoutV3EncoderLayer::forward(const at::Tensor& src, const at::Tensor& pos) const {
  if (normalize_before) {
    // The residual adds the unnormalised src; only the input of the attention goes through the
    // norm.
    at::Tensor s = src + self_attn.forward(self_attn_layer_norm.forward(src), pos);
    return s + feed_forward.forward(final_layer_norm.forward(s));
  }
  // Here each norm is applied to a sum, so what leaves the layer is normalised. Both orders use
  // the same two norms, so normalize_before changes the result but not which weights are loaded.
  at::Tensor h = self_attn_layer_norm.forward(src + self_attn.forward(src, pos));
  return final_layer_norm.forward(h + feed_forward.forward(h));
}

at::Tensor RepVggBlock::forward(const at::Tensor& x) const {
  at::Tensor sum = conv1.forward(x);
  // The sum is conv1's own fresh output, so adding in place leaves x untouched for its other
  // users.
  sum.add_(conv2.forward(x));
  return activate_in_place(activation, std::move(sum));
}

Result<CspRepLayer> CspRepLayer::load(const WeightStore& weights, const PPDocLayoutV3Config& c) {
  return load(weights, static_cast<std::int64_t>(c.encoder_hidden_dim), c.hidden_expansion, c.activation_function,
              c.batch_norm_eps);
}

Result<CspRepLayer> CspRepLayer::load(const WeightStore& weights, std::int64_t d, double expansion,
                                      std::string_view act, double eps) {
  const std::int64_t m = csp_inner_width(d, expansion);
  CspRepLayer layer;
  // The input has 2 · d channels because fuse_feature_levels concatenates two maps of d channels
  // each. With d = 256 and m = 128, conv1 and conv2 each go from 512 to 128 channels, and conv3
  // goes back to 256.
  layer.conv1 = VELUMI_TRY_VALUE(ConvNormLayer::load(weights.at("conv1"), 2 * d, m, 1, 1, 0, act, eps));
  layer.conv2 = VELUMI_TRY_VALUE(ConvNormLayer::load(weights.at("conv2"), 2 * d, m, 1, 1, 0, act, eps));
  for (int b = 0; b < 3; ++b) {
    const WeightStore block = weights.at(fmt::format("bottlenecks.{}", b));
    RepVggBlock rep;
    // The branches load without an activation, since RepVggBlock applies one after adding them.
    // Padding 1 for the 3 × 3 kernel and 0 for the 1 × 1 kernel keep both outputs the same size,
    // which the addition needs.
    rep.conv1 = VELUMI_TRY_VALUE(ConvNormLayer::load(block.at("conv1"), m, m, 3, 1, 1, std::nullopt, eps));
    rep.conv2 = VELUMI_TRY_VALUE(ConvNormLayer::load(block.at("conv2"), m, m, 1, 1, 0, std::nullopt, eps));
    rep.activation = VELUMI_TRY_VALUE(parse_activation(act));
    layer.bottlenecks.push_back(std::move(rep));
  }
  // When the widths agree, no "conv3" weights are asked for, and forward returns the sum as it is.
  if (m != d) layer.conv3 = VELUMI_TRY_VALUE(ConvNormLayer::load(weights.at("conv3"), m, d, 1, 1, 0, act, eps));
  return layer;
}

at::Tensor CspRepLayer::forward(const at::Tensor& x) const {
  at::Tensor a = conv1.forward(x);
  for (const RepVggBlock& block : bottlenecks) a = block.forward(a);
  // conv2 sees the original x and not the bottlenecks' output, so it acts as a shortcut around
  // them.
  at::Tensor y = a + conv2.forward(x);
  return conv3 ? conv3->forward(y) : y;
}

Result<PPDocLayoutV3HybridEncoder> PPDocLayoutV3HybridEncoder::load(const WeightStore& weights,
                                                                    const PPDocLayoutV3Config& c) {
  VELUMI_TRY(check_encoder_levels(c));
  const auto d = static_cast<std::int64_t>(c.encoder_hidden_dim);
  const double eps = c.batch_norm_eps;
  const std::string_view act = c.activation_function;
  PPDocLayoutV3HybridEncoder encoder;
  encoder.encode_proj_layers = c.encode_proj_layers;
  encoder.num_levels = c.encoder_in_channels.size();
  for (std::size_t i = 0; i < c.encode_proj_layers.size(); ++i) {
    // Stacks are numbered by their position in encode_proj_layers, not by level: with the list
    // {2}, "encoder.0" serves level 2. The forward pairs encoder[i] with encode_proj_layers[i] in
    // the same way, so both lists must keep the same order and length.
    const WeightStore stack_weights = weights.at(fmt::format("encoder.{}", i));
    PPDocLayoutV3EncoderStack stack;
    stack.embed_dim = d;
    stack.temperature = c.positional_encoding_temperature;
    for (std::uint64_t j = 0; j < c.encoder_layers; ++j)
      stack.layers.push_back(VELUMI_TRY_VALUE(
          PPDocLayoutV3EncoderLayer::load(stack_weights.at(fmt::format("layers.{}", j)), encoder_layer_sizes(c))));
    encoder.encoder.push_back(std::move(stack));
  }
  // Writing k + 1 on the left avoids an unsigned underflow in num_levels − 1. The index counts
  // fusion steps, not levels: lateral_convs[0] works on the coarsest map, downsample_convs[0] on
  // the finest.
  for (std::size_t k = 0; k + 1 < encoder.num_levels; ++k) {
    const std::string index = fmt::format("{}", k);
    encoder.lateral_convs.push_back(
        VELUMI_TRY_VALUE(ConvNormLayer::load(weights.at("lateral_convs").at(index), d, d, 1, 1, 0, act, eps)));
    encoder.fpn_blocks.push_back(VELUMI_TRY_VALUE(CspRepLayer::load(weights.at("fpn_blocks").at(index), c)));
    // Kernel 3, stride 2 and padding 1 halve an even size, for example 80 to 40, so the result
    // fits the next coarser map.
    encoder.downsample_convs.push_back(
        VELUMI_TRY_VALUE(ConvNormLayer::load(weights.at("downsample_convs").at(index), d, d, 3, 2, 1, act, eps)));
    encoder.pan_blocks.push_back(VELUMI_TRY_VALUE(CspRepLayer::load(weights.at("pan_blocks").at(index), c)));
  }
  encoder.mask = VELUMI_TRY_VALUE(MaskBranch::load(weights, c));
  return encoder;
}

Result<PPDocLayoutV3EncoderOutput> PPDocLayoutV3HybridEncoder::forward(const std::vector<at::Tensor>& inputs,
                                                                       const at::Tensor& x4) const {
  if (inputs.size() != num_levels)
    return fail("hybrid encoder expects {} feature maps, got {}", num_levels, inputs.size());
  // This copies tensor handles, not their data; replacing a slot below leaves the caller's list as
  // it was.
  std::vector<at::Tensor> maps = inputs;
  for (std::size_t i = 0; i < encode_proj_layers.size(); ++i) {
    const std::size_t level = encode_proj_layers[i];
    if (level >= maps.size()) return fail("encode_proj_layers names level {}, but there are {} maps", level, maps.size());
    const PPDocLayoutV3EncoderStack& stack = encoder[i];
    // x refers to the slot that is overwritten below. The new map is complete before the
    // assignment, so the lambda still reads the old one. A level named twice is refined twice, the
    // second stack starting from the first one's output.
    const at::Tensor& x = maps[level];
    const std::int64_t h = x.size(2), w = x.size(3);
    at::Tensor pos = VELUMI_TRY_VALUE(
        sincos_position_embedding_2d(w, h, stack.embed_dim, stack.temperature, x.device()));
    maps[level] = VELUMI_TRY_VALUE(engine_result([&]() -> Result<at::Tensor> {
      // (B, d, h, w) becomes (B, h·w, d) with tokens in row-major order, the same order in which
      // the position embedding lists them.
      at::Tensor src = x.flatten(2).transpose(1, 2);
      // The embedding is built in F32; it is converted once here to match the type of the tokens.
      const at::Tensor p = pos.to(src.scalar_type());
      for (const PPDocLayoutV3EncoderLayer& layer : stack.layers) {
        // Cancellation is looked for before each layer, so a cancel takes effect between layers
        // and ends the forward without a result.
        VELUMI_TRY(check_cancelled());
        src = layer.forward(src, p);
      }
      // Undoes the flattening. The channels-last layout is lost on the way through tokens, so it
      // is restored for the convolutions that follow.
      return map_channels_last_on_cpu(src.transpose(1, 2).reshape({x.size(0), stack.embed_dim, h, w}));
    }));
    trace(maps[level], "encoder.transformer", static_cast<std::int64_t>(level));
  }
  if (maps.empty()) return fail("missing encoder feature maps");

  PPDocLayoutV3EncoderOutput out;
  out.feature_maps = VELUMI_TRY_VALUE(fuse_feature_levels(maps, {.lateral_convs = lateral_convs,
                                                                  .fpn_blocks = fpn_blocks,
                                                                  .downsample_convs = downsample_convs,
                                                                  .pan_blocks = pan_blocks}));
  for (std::size_t i = 0; i < out.feature_maps.size(); ++i)
    trace(out.feature_maps[i], "encoder.fused", static_cast<std::int64_t>(i));
  out.mask_features = VELUMI_TRY_VALUE(mask.forward(out.feature_maps, x4));
  return out;
}

// With maps of size 80, 40 and 20 and two steps, the top-down pass makes 40 and then 80, and the
// bottom-up pass goes from 80 back to 40 and 20. The four lists are indexed by the same k, hence
// the check that their lengths agree.
Result<std::vector<at::Tensor>> fuse_feature_levels(const std::vector<at::Tensor>& maps, const FusionPaths& paths) {
  const std::size_t steps = paths.lateral_convs.size();
  if (paths.fpn_blocks.size() != steps || paths.downsample_convs.size() != steps || paths.pan_blocks.size() != steps)
    return fail("fusion paths disagree: {} lateral, {} top-down, {} downsampling and {} bottom-up blocks", steps,
                paths.fpn_blocks.size(), paths.downsample_convs.size(), paths.pan_blocks.size());
  if (maps.empty()) return fail("missing encoder feature maps");
  if (steps + 1 > maps.size())
    return fail("{} fusion stages need {} feature maps, got {}", steps, steps + 1, maps.size());
  return engine_result([&]() -> Result<std::vector<at::Tensor>> {
    const std::size_t n = maps.size();
    std::vector<at::Tensor> fpn{maps[n - 1]};
    for (std::size_t k = 0; k < steps; ++k) {
      at::Tensor top = paths.lateral_convs[k].forward(fpn.back());
      // The lateral output replaces the stored entry, so the bottom-up pass later concatenates
      // this version and not the one before the lateral convolution.
      fpn.back() = top;
      // The doubled size must equal that of the next finer map, or the concatenation along the
      // channels fails.
      at::Tensor up = at::upsample_nearest2d(top, {2 * top.size(2), 2 * top.size(3)});
      fpn.push_back(paths.fpn_blocks[k].forward(at::cat({up, maps[steps - 1 - k]}, 1)));
    }
    // The list was built coarsest first; after reversing, fpn[k + 1] is the map one level coarser
    // than pan.back().
    std::ranges::reverse(fpn);
    std::vector<at::Tensor> pan{fpn[0]};
    for (std::size_t k = 0; k < steps; ++k) {
      at::Tensor down = paths.downsample_convs[k].forward(pan.back());
      pan.push_back(paths.pan_blocks[k].forward(at::cat({down, fpn[k + 1]}, 1)));
    }
    return pan;
  });
}

Result<at::Tensor> sincos_position_embedding_2d(std::int64_t width, std::int64_t height, std::int64_t embed_dim,
                                                std::uint64_t temperature, const at::Device& device) {
  if (embed_dim % 4 != 0) return fail("embed_dim must be divisible by 4, got {}", embed_dim);
  return engine_result([&]() -> Result<at::Tensor> {
    const std::int64_t q = embed_dim / 4;
    const auto f32 = at::TensorOptions().dtype(at::kFloat).device(device);
    const auto inv_q = static_cast<float>(1.0 / static_cast<double>(q));
    const auto neg_log_t = static_cast<float>(-std::log(static_cast<double>(temperature)));
    // With embed_dim = 8 and temperature 10000, q is 2 and the frequencies are 1 and 0.01.
    at::Tensor omega = at::exp(at::arange(q, f32) * inv_q * neg_log_t).view({1, q});
    // For width 3 and height 2, gx runs 0, 1, 2, 0, 1, 2 and gy runs 0, 0, 0, 1, 1, 1, so row y,
    // column x lands at token y · width + x.
    at::Tensor gx = at::arange(width, f32).view({1, width}).expand({height, width}).reshape({height * width, 1});
    at::Tensor gy = at::arange(height, f32).view({height, 1}).expand({height, width}).reshape({height * width, 1});
    at::Tensor out_h = at::matmul(gy, omega);
    at::Tensor out_w = at::matmul(gx, omega);
    return at::cat({at::sin(out_h), at::cos(out_h), at::sin(out_w), at::cos(out_w)}, 1)
        .reshape({1, height * width, embed_dim});
  });
}

}  // namespace velumi::ml::pp_doclayout_v3
