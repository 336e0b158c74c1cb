#pragma once
// The page-layout model's decoder, under "model.decoder": post-norm layers of
// self-attention, multi-scale deformable cross-attention into the encoder
// memory around each query's current box, and a feed-forward block; after
// every layer the box head refines the boxes in logit space. The class, mask
// and reading-order heads read the normalised output of the last layer.
//
// The heads belong to the network (network.h) and are handed in with each
// call: the class and box heads are the ones query selection uses too.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/detr/deformable_attention.h"
#include "ml/common/detr/deformable_attention_layer.h"
#include "ml/common/detr/transformer_layers.h"
#include "ml/common/layers/layer_norm.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"
#include "ml/pp_doclayout_v3/config.h"

namespace velumi::ml::pp_doclayout_v3 {

// The network's four results of the last decoder layer.
struct PPDocLayoutV3Output {
  at::Tensor logits;        // (B, Q, C) raw class logits
  at::Tensor boxes;         // (B, Q, 4) (cx, cy, w, h) after the sigmoid
  at::Tensor order_logits;  // (B, Q, Q) −10000 on and below the diagonal
  at::Tensor masks;         // (B, Q, Hm, Wm) mask logits
};

// The reading-order head: query i before query j scores
// (dense(o)_query,i · dense(o)_key,j) / √head_size for i < j.
struct GlobalPointer {
  Linear dense;  // d → 2 · head_size: the query's outputs first, then the key's
  std::int64_t head_size = 0;

  static Result<GlobalPointer> load(const WeightStore& weights, std::int64_t d, std::int64_t head_size);
  // o (B, Q, d) → (B, Q, Q) with −10000 where row ≥ column.
  at::Tensor forward(const at::Tensor& o) const;
};

struct PPDocLayoutV3DecoderLayer {
  MultiHeadAttention self_attn;
  LayerNorm self_attn_layer_norm;
  DeformableAttention encoder_attn;  // num_feature_levels levels, offset scale 0.5
  LayerNorm encoder_attn_layer_norm;
  FeedForward feed_forward;
  LayerNorm final_layer_norm;
};

// What the decoder borrows from the network for one forward.
struct PPDocLayoutV3DecoderHeads {
  std::span<const Linear> order_heads;  // one per decoder layer
  const GlobalPointer& global_pointer;
  const MlpHead& mask_query_head;
  const LayerNorm& decoder_norm;
  const Linear& score_head;
  const MlpHead& bbox_head;
};

struct PPDocLayoutV3Decoder {
  std::vector<PPDocLayoutV3DecoderLayer> layers;
  MlpHead query_pos_head;  // 4 → 2d → d

  static Result<PPDocLayoutV3Decoder> load(const WeightStore& weights, const PPDocLayoutV3Config& config);
  // target (B, Q, d); memory (B, S, d); reference_points (B, Q, 4) logits;
  // mask_features (B, C, Hm, Wm). Fails with "spatial shapes do not match
  // encoder sequence length: expected {}, got {}" when the shapes do not
  // cover S, and with "decoder did not produce logits" without layers.
  Result<PPDocLayoutV3Output> forward(const at::Tensor& target, const at::Tensor& memory,
                                      const at::Tensor& reference_points, std::span<const SpatialShape> spatial_shapes,
                                      const PPDocLayoutV3DecoderHeads& heads, const at::Tensor& mask_features) const;
};

}  // namespace velumi::ml::pp_doclayout_v3
