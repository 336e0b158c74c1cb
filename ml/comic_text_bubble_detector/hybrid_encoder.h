#pragma once
// The comic text and bubble detector's hybrid encoder, under "model.encoder":
// a transformer encoder on the levels named by `encode_proj_layers`, with a
// fixed 2-D sine-cosine position embedding whose first half encodes the
// column, then the top-down and bottom-up fusion of the page-layout network
// (the blocks and their weight names are the same).

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/comic_text_bubble_detector/config.h"
#include "ml/common/weights/weight_store.h"
#include "ml/pp_doclayout_v3/hybrid_encoder.h"
#include "ml/pp_doclayout_v3/layers.h"

namespace velumi::ml::comic_text_bubble_detector {

using RTDetrEncoderLayer = pp_doclayout_v3::PPDocLayoutV3EncoderLayer;
using RTDetrConvNorm = pp_doclayout_v3::ConvNormLayer;
using RTDetrFusionBlock = pp_doclayout_v3::CspRepLayer;

struct RTDetrTransformerEncoder {
  std::vector<RTDetrEncoderLayer> layers;
};

struct RTDetrHybridEncoder {
  std::vector<std::uint64_t> encode_proj_layers;
  std::vector<RTDetrTransformerEncoder> encoder;
  std::vector<RTDetrConvNorm> lateral_convs;
  std::vector<RTDetrFusionBlock> fpn_blocks;
  std::vector<RTDetrConvNorm> downsample_convs;
  std::vector<RTDetrFusionBlock> pan_blocks;
  std::int64_t hidden_dim = 256;
  std::uint64_t temperature = 10000;

  // An empty `encoder_in_channels` fails before any tensor is read.
  static Result<RTDetrHybridEncoder> load(const WeightStore& weights, const RTDetrV2Config& config);
  // One (B, E, h, w) map per level, finest first → as many fused maps. A
  // level of `encode_proj_layers` past the list, or more fusion stages than
  // maps after the first, fails rather than reading past the list.
  Result<std::vector<at::Tensor>> forward(const std::vector<at::Tensor>& inputs) const;
};

// (1, h·w, E) F32: for the token of row y, column x the blocks sin(x·ω),
// cos(x·ω), sin(y·ω), cos(y·ω), ω_i = T^(−i/d), d = E / 4. E not a multiple
// of 4 fails with "embed_dim must be divisible by 4, got {E}".
Result<at::Tensor> build_2d_sincos_position_embedding(std::int64_t width, std::int64_t height, std::int64_t embed_dim,
                                                      std::uint64_t temperature, const at::Device& device);

}  // namespace velumi::ml::comic_text_bubble_detector
