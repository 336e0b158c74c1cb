#pragma once
// The hybrid encoder of the page-layout model, under "model.encoder": a
// transformer over the levels named by `encode_proj_layers` (only the
// coarsest with the defaults), with a fixed 2-D sine-cosine position
// embedding; then a top-down path (lateral 1 × 1 convolution, upsampling by
// two, concatenation with the next finer map, a CSP block) and a bottom-up
// path (strided 3 × 3 convolution, concatenation, a CSP block); then the mask
// branch of mask_feature_head.h.
//
//   auto encoder = PPDocLayoutV3HybridEncoder::load(weights.at("model.encoder"), config);
//   auto out = encoder->forward(projected_levels, stride4_map);  // fused maps, mask features

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/detr/transformer_layers.h"
#include "ml/common/layers/activation.h"
#include "ml/common/layers/layer_norm.h"
#include "ml/common/weights/weight_store.h"
#include "ml/pp_doclayout_v3/config.h"
#include "ml/pp_doclayout_v3/layers.h"
#include "ml/pp_doclayout_v3/mask_feature_head.h"

namespace velumi::ml::pp_doclayout_v3 {

// The sizes of one transformer encoder layer.
struct EncoderLayerSizes {
  std::int64_t width = 0;
  std::int64_t heads = 0;
  std::int64_t ffn_width = 0;
  std::string_view activation;
  double layer_norm_eps = 1e-5;
  bool normalize_before = false;
};

// The encoder layer of both detection transformers (this model and the comic
// text and bubble detector): "self_attn", "self_attn_layer_norm", "fc1",
// "fc2", "final_layer_norm".
struct PPDocLayoutV3EncoderLayer {
  MultiHeadAttention self_attn;
  LayerNorm self_attn_layer_norm;
  FeedForward feed_forward;  // "fc1", "fc2"
  LayerNorm final_layer_norm;
  bool normalize_before = false;

  static Result<PPDocLayoutV3EncoderLayer> load(const WeightStore& weights, const EncoderLayerSizes& sizes);
  // src (B, N, d), pos (1, N, d). Post-norm by default; with
  // `normalize_before` the usual pre-norm: s = src + attn(norm(src)), then
  // s + ffn(final_norm(s)).
  at::Tensor forward(const at::Tensor& src, const at::Tensor& pos) const;
};

struct PPDocLayoutV3EncoderStack {
  std::vector<PPDocLayoutV3EncoderLayer> layers;
  std::int64_t embed_dim = 0;
  std::uint64_t temperature = 10000;
};

// activation(conv1(x) + conv2(x)) with a 3 × 3 "conv1" and a 1 × 1
// "conv2", each with its batch norm folded in: the two branches are kept
// apart and added before the activation, never re-parameterised into one
// convolution.
struct RepVggBlock {
  ConvNormLayer conv1;
  ConvNormLayer conv2;
  LayerActivation activation = LayerActivation::identity;

  at::Tensor forward(const at::Tensor& x) const;
};

// conv3(bottlenecks(conv1(x)) + conv2(x)); `conv3` only when the inner width
// m = d · hidden_expansion differs from d.
struct CspRepLayer {
  ConvNormLayer conv1;
  ConvNormLayer conv2;
  std::vector<RepVggBlock> bottlenecks;
  std::optional<ConvNormLayer> conv3;

  static Result<CspRepLayer> load(const WeightStore& weights, const PPDocLayoutV3Config& config);
  // Input 2 · width, inner width m = width · expansion truncated toward zero
  // (0 when negative or NaN).
  static Result<CspRepLayer> load(const WeightStore& weights, std::int64_t width, double expansion,
                                  std::string_view activation, double eps);
  at::Tensor forward(const at::Tensor& x) const;
};

struct PPDocLayoutV3EncoderOutput {
  std::vector<at::Tensor> feature_maps;  // finest first
  at::Tensor mask_features;              // (B, num_prototypes, Hm, Wm)
};

struct PPDocLayoutV3HybridEncoder {
  std::vector<std::uint64_t> encode_proj_layers;
  std::vector<PPDocLayoutV3EncoderStack> encoder;
  std::vector<ConvNormLayer> lateral_convs;
  std::vector<CspRepLayer> fpn_blocks;
  std::vector<ConvNormLayer> downsample_convs;
  std::vector<CspRepLayer> pan_blocks;
  MaskBranch mask;
  std::size_t num_levels = 0;  // entries of `encoder_in_channels`

  // Refuses, before reading any tensor, an empty `encoder_in_channels` and an
  // `encode_proj_layers` entry that names no level.
  static Result<PPDocLayoutV3HybridEncoder> load(const WeightStore& weights, const PPDocLayoutV3Config& config);
  // maps: one (B, d, h, w) per level, finest first, each exactly twice the
  // size of the next; x4 the backbone's stride-4 map. A list whose length is
  // not the number of levels fails with "hybrid encoder expects {} feature
  // maps, got {}".
  Result<PPDocLayoutV3EncoderOutput> forward(const std::vector<at::Tensor>& maps, const at::Tensor& x4) const;
};

// The top-down and bottom-up fusion of both detection transformers' hybrid
// encoders over maps (finest first, each twice the size of the next): S =
// lateral.size() steps, each list holding S entries; S + 1 fused maps,
// finest first. More steps than maps fails.
struct FusionPaths {
  std::span<const ConvNormLayer> lateral_convs;
  std::span<const CspRepLayer> fpn_blocks;
  std::span<const ConvNormLayer> downsample_convs;
  std::span<const CspRepLayer> pan_blocks;
};
Result<std::vector<at::Tensor>> fuse_feature_levels(const std::vector<at::Tensor>& maps, const FusionPaths& paths);

// (1, h·w, embed_dim) F32 on `device`: for the token of row y, column x the
// blocks sin(y·ω), cos(y·ω), sin(x·ω), cos(x·ω) with
// ω_k = temperature^(−k/q), q = embed_dim / 4.
Result<at::Tensor> sincos_position_embedding_2d(std::int64_t width, std::int64_t height, std::int64_t embed_dim,
                                                std::uint64_t temperature, const at::Device& device);

}  // namespace velumi::ml::pp_doclayout_v3
