/*
 * Refines the projected backbone maps in two stages. Chosen levels are first flattened to tokens,
 * run through their own transformer stack and written back in place; then the complete list of
 * levels goes through the fusion shared with the page-layout network. Loading sizes the stacks by
 * the configured level list and the fusion lists by the number of input channels. The position
 * embedding is rebuilt for each map, because it depends on that map's height, width and device.
 */
#include "ml/comic_text_bubble_detector/hybrid_encoder.h"

#include <cmath>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::comic_text_bubble_detector {

Result<RTDetrHybridEncoder> RTDetrHybridEncoder::load(const WeightStore& weights, const RTDetrV2Config& c) {
  if (c.encoder_in_channels.empty()) return fail("missing RT-DETR encoder input channels");
  const auto h = static_cast<std::int64_t>(c.encoder_hidden_dim);
  const double eps = c.batch_norm_eps;
  const std::string_view act = c.activation_function;
  const pp_doclayout_v3::EncoderLayerSizes sizes{.width = h,
                                                 .heads = static_cast<std::int64_t>(c.encoder_attention_heads),
                                                 .ffn_width = static_cast<std::int64_t>(c.encoder_ffn_dim),
                                                 .activation = c.encoder_activation_function,
                                                 .layer_norm_eps = c.layer_norm_eps,
                                                 .normalize_before = c.normalize_before};
  RTDetrHybridEncoder encoder;
  encoder.encode_proj_layers = c.encode_proj_layers;
  encoder.hidden_dim = h;
  encoder.temperature = c.positional_encoding_temperature;
  // Stacks are numbered by their place in encode_proj_layers, not by the level they serve: a list
  // holding only level 2 loads "encoder.0" and applies it to maps[2].
  for (std::size_t i = 0; i < c.encode_proj_layers.size(); ++i) {
    const WeightStore stack = weights.at(fmt::format("encoder.{}", i));
    RTDetrTransformerEncoder transformer;
    for (std::uint64_t j = 0; j < c.encoder_layers; ++j)
      transformer.layers.push_back(VELUMI_TRY_VALUE(RTDetrEncoderLayer::load(stack.at(fmt::format("layers.{}", j)), sizes)));
    encoder.encoder.push_back(std::move(transformer));
  }
  // Each fusion step joins two neighbouring levels, so three input channels give two entries in
  // each list and a single channel gives none.
  for (std::size_t k = 0; k + 1 < c.encoder_in_channels.size(); ++k) {
    const std::string index = fmt::format("{}", k);
    encoder.lateral_convs.push_back(
        VELUMI_TRY_VALUE(RTDetrConvNorm::load(weights.at("lateral_convs").at(index), h, h, 1, 1, 0, act, eps)));
    encoder.fpn_blocks.push_back(
        VELUMI_TRY_VALUE(RTDetrFusionBlock::load(weights.at("fpn_blocks").at(index), h, c.hidden_expansion, act, eps)));
    // Kernel 3, stride 2 and padding 1 halve an even-sized map, for example 80 × 80 to 40 × 40, so
    // that it lines up with the next coarser level.
    encoder.downsample_convs.push_back(
        VELUMI_TRY_VALUE(RTDetrConvNorm::load(weights.at("downsample_convs").at(index), h, h, 3, 2, 1, act, eps)));
    encoder.pan_blocks.push_back(
        VELUMI_TRY_VALUE(RTDetrFusionBlock::load(weights.at("pan_blocks").at(index), h, c.hidden_expansion, act, eps)));
  }
  return encoder;
}

Result<std::vector<at::Tensor>> RTDetrHybridEncoder::forward(const std::vector<at::Tensor>& inputs) const {
  // This copies tensor handles, not their data. Replacing an entry below leaves the caller's list
  // as it was.
  std::vector<at::Tensor> maps = inputs;
  for (std::size_t i = 0; i < encode_proj_layers.size() && i < encoder.size(); ++i) {
    const std::uint64_t level = encode_proj_layers[i];
    if (level >= maps.size())
      return fail("encode_proj_layers names level {}, but the encoder has {} feature maps", level, maps.size());
    // x refers to the slot that is overwritten below, so its sizes, device and contents must be
    // read before that assignment takes place. A level listed twice would feed the second stack
    // with the first stack's result.
    const at::Tensor& x = maps[level];
    if (x.dim() != 4) return fail("RT-DETR encoder level {} must have 4 dimensions, got {}", level, x.dim());
    const std::int64_t h = x.size(2), w = x.size(3);
    const at::Tensor pos =
        VELUMI_TRY_VALUE(build_2d_sincos_position_embedding(w, h, hidden_dim, temperature, x.device()));
    maps[level] = VELUMI_TRY_VALUE(engine_result([&]() -> Result<at::Tensor> {
      // (B, E, h, w) becomes (B, h·w, E), row by row. The position embedding uses the same token
      // order, and the reshape after the layers relies on it to put each token back at its own
      // pixel.
      at::Tensor tokens = x.flatten(2).transpose(1, 2);
      const at::Tensor p = pos.to(tokens.scalar_type());
      for (const RTDetrEncoderLayer& layer : encoder[i].layers) {
        VELUMI_TRY(check_cancelled());
        tokens = layer.forward(tokens, p);
      }
      return map_channels_last_on_cpu(tokens.transpose(1, 2).reshape({x.size(0), hidden_dim, h, w}));
    }));
    trace(maps[level], "encoder.transformer", static_cast<std::int64_t>(level));
  }
  // This comes after the loop, so an empty input with transformer levels configured reports the
  // bad level instead.
  if (maps.empty()) return fail("missing RT-DETR encoder feature maps");
  std::vector<at::Tensor> fused = VELUMI_TRY_VALUE(pp_doclayout_v3::fuse_feature_levels(
      maps, {.lateral_convs = lateral_convs,
             .fpn_blocks = fpn_blocks,
             .downsample_convs = downsample_convs,
             .pan_blocks = pan_blocks}));
  for (std::size_t i = 0; i < fused.size(); ++i) trace(fused[i], "encoder.fused", static_cast<std::int64_t>(i));
  return fused;
}

Result<at::Tensor> build_2d_sincos_position_embedding(std::int64_t width, std::int64_t height, std::int64_t embed_dim,
                                                      std::uint64_t temperature, const at::Device& device) {
  // The embedding is four blocks of equal width, a sine and a cosine for each axis; a width of 256
  // gives 64 frequencies per block.
  if (embed_dim % 4 != 0) return fail("embed_dim must be divisible by 4, got {}", embed_dim);
  return engine_result([&]() -> Result<at::Tensor> {
    const std::int64_t d = embed_dim / 4;
    const auto f32 = at::TensorOptions().dtype(at::kFloat).device(device);
    const double inv_d = 1.0 / static_cast<double>(d);
    const double neg_log_t = -std::log(static_cast<double>(temperature));
    // exp(−(i/d)·ln T) equals T^(−i/d). With d = 64 and T = 10000, entry 0 is 1 and entry 32 is
    // 0.01.
    at::Tensor omega = at::exp(at::arange(d, f32) * inv_d * neg_log_t).view({1, d});
    // Both grids are flattened row by row. For width 3 and height 2, gx is 0, 1, 2, 0, 1, 2 and gy
    // is 0, 0, 0, 1, 1, 1, which matches how the encoder flattens its maps.
    at::Tensor gx = at::arange(width, f32).view({1, width}).expand({height, width}).reshape({height * width, 1});
    at::Tensor gy = at::arange(height, f32).view({height, 1}).expand({height, width}).reshape({height * width, 1});
    at::Tensor out_w = at::matmul(gx, omega);
    at::Tensor out_h = at::matmul(gy, omega);
    return at::cat({at::sin(out_w), at::cos(out_w), at::sin(out_h), at::cos(out_h)}, 1)
        .reshape({1, height * width, embed_dim});
  });
}

}  // namespace velumi::ml::comic_text_bubble_detector
