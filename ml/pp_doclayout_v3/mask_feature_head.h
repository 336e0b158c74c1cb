#pragma once
// The mask branch of the hybrid encoder, under "model.encoder": the scale
// heads bring every fused level to the finest level's resolution and sum
// them, the sum is doubled in size, added to a lateral convolution of the
// backbone's stride-4 map, and projected to `num_prototypes` channels: the
// mask features every query's mask is projected onto.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/conv.h"
#include "ml/common/weights/weight_store.h"
#include "ml/pp_doclayout_v3/config.h"
#include "ml/pp_doclayout_v3/layers.h"

namespace velumi::ml::pp_doclayout_v3 {

// Doubles height and width by bilinear resizing; no tensors.
struct UpsampleByTwo {};

// Entries under "layers.{}", numbered with the upsample entries included.
struct ScaleHead {
  std::vector<std::variant<ConvNormLayer, UpsampleByTwo>> entries;

  Result<at::Tensor> forward(const at::Tensor& x) const;
};

struct MaskFeatureHead {
  std::vector<std::size_t> level_order;  // indices of `feat_strides`, finest first
  std::vector<ScaleHead> scale_heads;    // head i runs on fused map level_order[i]
  ConvNormLayer output_conv;             // fc → oc

  // maps: the encoder's fused maps in `feat_strides` order. Fewer maps than
  // strides fail with an error naming `feat_strides`.
  Result<at::Tensor> forward(const std::vector<at::Tensor>& maps) const;
};

struct EncoderMaskOutput {
  ConvNormLayer base_conv;  // oc → oc
  Conv2d conv;              // 1 × 1 with bias, oc → num_prototypes

  at::Tensor forward(const at::Tensor& x) const;
};

struct MaskBranch {
  MaskFeatureHead mask_feature_head;
  ConvNormLayer encoder_mask_lateral;  // x4_feat_dim → oc
  EncoderMaskOutput encoder_mask_output;

  // `encoder` at "model.encoder". Refuses, before reading any tensor, a
  // `mask_feature_channels` of fewer than two entries and an empty
  // `feat_strides` or one holding 0.
  static Result<MaskBranch> load(const WeightStore& encoder, const PPDocLayoutV3Config& config);
  // The mask features [B, num_prototypes, 2h, 2w] from the fused maps (the
  // finest h × w) and the backbone's stride-4 map x4.
  Result<at::Tensor> forward(const std::vector<at::Tensor>& fused, const at::Tensor& x4) const;
};

// Indices of `strides` by ascending stride, equal strides in index order.
std::vector<std::size_t> mask_level_order(std::span<const std::uint64_t> strides);

// Convolutions of the scale head of a level of `stride`, the finest level
// having `finest`: max(1, ⌊log2(stride) − log2(finest)⌋) in F32.
std::uint64_t scale_head_depth(std::uint64_t stride, std::uint64_t finest);

}  // namespace velumi::ml::pp_doclayout_v3
