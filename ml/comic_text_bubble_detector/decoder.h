#pragma once
// The comic text and bubble detector's decoder, under "model.decoder":
// post-norm layers of self-attention, multi-scale deformable cross-attention
// into the encoder memory around each query's current box, and a
// feed-forward block; after every layer that layer's own box head refines the
// boxes in logit space. The last layer's class head gives the logits.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/comic_text_bubble_detector/config.h"
#include "ml/common/detr/deformable_attention.h"
#include "ml/common/detr/deformable_attention_layer.h"
#include "ml/common/detr/transformer_layers.h"
#include "ml/common/layers/layer_norm.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::comic_text_bubble_detector {

using RTDetrMultiheadAttention = MultiHeadAttention;
using RTDetrFeedForward = FeedForward;
using RTDetrMlpHead = MlpHead;

// The class head's width: the larger of `num_labels` and the entries of
// `id2label`, at least 1.
std::int64_t num_classes(const RTDetrV2Config& config);

using RTDetrDeformableAttention = DeformableAttention;

struct RTDetrDecoderLayer {
  RTDetrMultiheadAttention self_attn;
  LayerNorm self_attn_layer_norm;
  RTDetrDeformableAttention encoder_attn;
  LayerNorm encoder_attn_layer_norm;
  RTDetrFeedForward ffn;
  LayerNorm final_layer_norm;
};

struct RTDetrDecoderOutput {
  at::Tensor logits;  // (B, K, classes)
  at::Tensor boxes;   // (B, K, 4) (cx, cy, w, h) after the last refinement
};

struct RTDetrDecoder {
  std::vector<RTDetrDecoderLayer> layers;
  std::vector<Linear> class_embed;        // one per layer
  std::vector<RTDetrMlpHead> bbox_embed;  // one per layer
  RTDetrMlpHead query_pos_head;           // 4 → 2D → D

  // Layer k with its class and box heads before layer k + 1; the query
  // position head last.
  static Result<RTDetrDecoder> load(const WeightStore& weights, const RTDetrV2Config& config);
  // queries (B, K, D); memory (B, S, D); reference logits (B, K, 4). Without
  // layers: "missing RT-DETR logits".
  Result<RTDetrDecoderOutput> forward(const at::Tensor& queries, const at::Tensor& memory,
                                      const at::Tensor& reference_logits, std::span<const SpatialShape> levels) const;
};

}  // namespace velumi::ml::comic_text_bubble_detector
