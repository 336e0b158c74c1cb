#pragma once
// The comic text and bubble detector's network, RT-DETR v2: the residual
// backbone, encoder input projections, hybrid encoder, decoder input
// projections (extra levels chained by strided 3 × 3 projections), the
// encoder head that scores every position as a query candidate, and the
// deformable decoder. Loaded once from "model.safetensors", then only read.
//
//   auto net = load_rtdetr_model(weights, config);   // names under "model"
//   auto out = net->forward(pixels);                 // logits, boxes

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/comic_text_bubble_detector/config.h"
#include "ml/comic_text_bubble_detector/decoder.h"
#include "ml/comic_text_bubble_detector/hybrid_encoder.h"
#include "ml/comic_text_bubble_detector/resnet_backbone.h"
#include "ml/common/layers/layer_norm.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"
#include "ml/pp_doclayout_v3/layers.h"

namespace velumi::ml::comic_text_bubble_detector {

using RTDetrInputProjection = pp_doclayout_v3::InputProjection;

struct RTDetrV2 {
  RTDetrResNetBackbone backbone;
  std::vector<RTDetrInputProjection> encoder_input_proj;
  RTDetrHybridEncoder encoder;
  std::vector<RTDetrInputProjection> decoder_input_proj;
  Linear enc_output;
  LayerNorm enc_output_norm;
  Linear enc_score_head;
  RTDetrMlpHead enc_bbox_head;
  RTDetrDecoder decoder;
  RTDetrV2Config config;

  // `weights` at "model"; the first failing step's error, nothing partly
  // built.
  static Result<RTDetrV2> load(const WeightStore& weights, const RTDetrV2Config& config);
  // pixels (B, num_channels, H, W) in the weights' element type and device →
  // the last decoder layer's class logits and boxes.
  Result<RTDetrDecoderOutput> forward(const at::Tensor& pixels) const;
};

// `weights` at the file's root: descends to "model" and loads.
Result<RTDetrV2> load_rtdetr_model(WeightStore weights, const RTDetrV2Config& config);

}  // namespace velumi::ml::comic_text_bubble_detector
