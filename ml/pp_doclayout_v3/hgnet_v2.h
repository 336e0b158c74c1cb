#pragma once
// The HGNetV2 backbone of the page-layout model, under
// "model.backbone.model": a stem that reduces the image by four (with the
// default strides), then stages of HG blocks, each block concatenating the
// outputs of its layers and squeezing them back with two 1 × 1 layers. Every
// stage's output is returned, finest first.

#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/weights/weight_store.h"
#include "ml/pp_doclayout_v3/hgnet_v2_config.h"
#include "ml/pp_doclayout_v3/layers.h"

namespace velumi::ml::pp_doclayout_v3 {

// "embedder": stem1, then two 2 × 2 layers beside a 2 × 2 max pool, stem3,
// stem4.
struct HGNetV2Embeddings {
  std::int64_t num_channels = 3;
  ConvLayer stem1, stem2a, stem2b, stem3, stem4;

  // x [B, num_channels, H, W]; another channel count fails with "input
  // channel mismatch for HGNetV2 embeddings: expected {}, got {}".
  Result<at::Tensor> forward(const at::Tensor& x) const;
};

// A basic layer is `conv1` alone, directly under "layers.{}"; a light layer
// is a 1 × 1 `conv1` then a depthwise `conv2`, under "conv1" and "conv2".
struct HGNetV2Layer {
  ConvLayer conv1;
  std::optional<ConvLayer> conv2;

  at::Tensor forward(const at::Tensor& x) const;
};

struct HGNetV2Block {
  std::vector<HGNetV2Layer> layers;
  ConvLayer aggregation_squeeze;     // "aggregation.0"
  ConvLayer aggregation_excitation;  // "aggregation.1"
  bool residual = false;             // every block after a stage's first

  at::Tensor forward(const at::Tensor& x) const;
};

struct HGNetV2Stage {
  std::optional<ConvLayer> downsample;  // depthwise 3 × 3, strided
  std::vector<HGNetV2Block> blocks;

  at::Tensor forward(const at::Tensor& x) const;
};

struct HGNetV2Backbone {
  HGNetV2Embeddings embedder;
  std::vector<HGNetV2Stage> stages;

  // `weights` at the backbone's root ("model.backbone.model"). A config whose
  // lists are too short for the network (fewer than 3 `stem_channels`, 5
  // `stem_strides`, or stage lists shorter than `stage_in_channels`) fails
  // with an error naming the list, before any tensor is read.
  static Result<HGNetV2Backbone> load(const WeightStore& weights, const HGNetV2Config& config, double eps);
  // One map per stage, in stage order.
  Result<std::vector<at::Tensor>> forward(const at::Tensor& pixel_values) const;
};

// x [B, C, H, W] with a row of zeros below and a column of zeros on the right.
at::Tensor pad_bottom_right(const at::Tensor& x);

// The stem's pooled branch: a 2 × 2 max pool at stride 1 over
// `pad_bottom_right`(x), [B, C, H, W]; the zeros take part in the maximum.
at::Tensor stem_max_pool(const at::Tensor& x);

}  // namespace velumi::ml::pp_doclayout_v3
