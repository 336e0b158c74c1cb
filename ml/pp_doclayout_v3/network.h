#pragma once
// The whole page-layout network: HGNetV2 backbone, encoder input
// projections, hybrid encoder with its mask branch, decoder input
// projections, query selection and the decoder with its heads; loaded once
// from "model.safetensors" and only read afterwards.
//
//   auto net = PPDocLayoutV3Network::load(weights, config);
//   auto out = net->forward(pixels);  // logits, boxes, order logits, masks

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/detr/transformer_layers.h"
#include "ml/common/layers/layer_norm.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"
#include "ml/pp_doclayout_v3/config.h"
#include "ml/pp_doclayout_v3/decoder.h"
#include "ml/pp_doclayout_v3/hgnet_v2.h"
#include "ml/pp_doclayout_v3/hybrid_encoder.h"
#include "ml/pp_doclayout_v3/layers.h"

namespace velumi::ml::pp_doclayout_v3 {

// The class head's width: the labels of `id2label`, at least 25.
std::int64_t num_classes(const PPDocLayoutV3Config& config);

struct PPDocLayoutV3Network {
  PPDocLayoutV3Config config;
  HGNetV2Backbone backbone;
  std::vector<InputProjection> encoder_input_proj;
  PPDocLayoutV3HybridEncoder encoder;
  Linear enc_output;
  LayerNorm enc_output_norm;
  Linear enc_score_head;
  MlpHead enc_bbox_head;
  std::vector<InputProjection> decoder_input_proj;
  PPDocLayoutV3Decoder decoder;
  std::vector<Linear> decoder_order_head;
  GlobalPointer decoder_global_pointer;
  LayerNorm decoder_norm;
  MlpHead mask_query_head;
  bool mask_enhanced = true;

  // `weights` at the file's root. `learn_initial_query` is refused before any
  // tensor is read, and so are configurations whose levels do not line up:
  // more encoder input projections than backbone stages after the first, or
  // more encoder levels than decoder input projections.
  static Result<PPDocLayoutV3Network> load(const WeightStore& weights, const PPDocLayoutV3Config& config);

  // pixels (B, num_channels, H, W) in the weights' element type and device.
  Result<PPDocLayoutV3Output> forward(const at::Tensor& pixels) const;
};

// The query-selection steps: from the flattened levels (B, S, d), their
// shapes and the mask features, the masked memory, the targets (B, Q, d) and
// the reference boxes (B, Q, 4) in logit space.
struct SelectedQueries {
  at::Tensor memory;
  at::Tensor target;
  at::Tensor reference_points;
};
Result<SelectedQueries> select_queries(const PPDocLayoutV3Network& net, const at::Tensor& flat_features,
                                       std::span<const SpatialShape> spatial_shapes, const at::Tensor& mask_features);

}  // namespace velumi::ml::pp_doclayout_v3
