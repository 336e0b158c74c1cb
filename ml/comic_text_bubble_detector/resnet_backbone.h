#pragma once
// The residual backbone of the comic text and bubble detector, under
// "model.backbone.model": a stem of three 3 × 3 convolutions and a 3 × 3
// max pool over a zero border, then stages of bottleneck layers whose
// stride-2 shortcut is a 2 × 2 average pool and a 1 × 1 convolution
// ("shortcut.1"). Batch norms are folded into their convolutions at load and
// the maps run channels-last on the CPU, as in the page-layout network.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/comic_text_bubble_detector/rt_detr_resnet_config.h"
#include "ml/common/layers/activation.h"
#include "ml/common/weights/weight_store.h"
#include "ml/pp_doclayout_v3/layers.h"

namespace velumi::ml::comic_text_bubble_detector {

// "convolution" (padding k / 2, no bias), "normalization", activation.
using RTDetrResNetConvNorm = pp_doclayout_v3::ConvLayer;

struct RTDetrResNetBottleneck {
  // "shortcut" (unpooled) or "shortcut.1" (pooled, stride 2); absent for an
  // identity shortcut. A 1 × 1 convolution and batch norm, no activation.
  std::optional<RTDetrResNetConvNorm> shortcut;
  bool shortcut_pooled = false;
  RTDetrResNetConvNorm layer[3];
  LayerActivation activation = LayerActivation::identity;

  // mid = out / 4; the stride-2 layer downsamples in "layer.0" when
  // `downsample_in_bottleneck`, else in "layer.1".
  static Result<RTDetrResNetBottleneck> load(const WeightStore& weights, const RTDetrResNetConfig& config,
                                             std::int64_t in, std::int64_t out, std::int64_t stride, double eps);
  at::Tensor forward(const at::Tensor& x) const;
};

struct RTDetrResNetBackbone {
  std::int64_t num_channels = 3;
  std::vector<RTDetrResNetConvNorm> embedder;  // three blocks
  std::vector<std::vector<RTDetrResNetBottleneck>> stages;
  std::vector<std::string> out_features;
  std::vector<std::uint64_t> out_channels;

  // `weights` at "model.backbone.model": the stages first, then the stem,
  // then the channel count of every output.
  static Result<RTDetrResNetBackbone> load(const WeightStore& weights, const RTDetrResNetConfig& config, double eps);
  // pixels (B, num_channels, H, W) → the maps named in `out_features`, in
  // that order. "input channel mismatch for RT-DETR backbone: expected {},
  // got {}" before any convolution; "missing RT-DETR backbone feature {}".
  Result<std::vector<at::Tensor>> forward(const at::Tensor& pixels) const;
};

}  // namespace velumi::ml::comic_text_bubble_detector
