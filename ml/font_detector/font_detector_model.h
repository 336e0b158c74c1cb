#pragma once
// The font classifier's network: square RGB crops → 6162 values per crop,
// 6150 font-class logits then 12 style values. Four residual networks over
// 512-pixel crops (18, 34, 50 and 101 layers) and a plain sequential network
// over 105-pixel crops, which yields only the font logits (its style
// columns are reported as zeros).
//
// Weights under "model._orig_mod.model" of "glintpost-font-detection.safetensors";
// the loader gets a store already positioned there.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/conv.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"
#include "ml/font_detector/font_backbone_kind.h"

namespace velumi::ml::font_detector {

// Batch norm with the running statistics (train false) or the batch's own
// (train true, the running statistics left untouched).
at::Tensor batch_norm(const BatchNorm& bn, const at::Tensor& x, bool train);

// The four running statistics and parameters of C channels, eps 1e-5.
Result<BatchNorm> load_font_batch_norm(std::int64_t channels, WeightStore weights);

// A convolution and the batch norm after it. With the running statistics
// the two run as one convolution whose kernel and bias hold the norm
// (`folded`); with the batch's own statistics they run apart.
struct ConvNorm {
  Conv2d conv;
  BatchNorm bn;
  Conv2d folded;

  at::Tensor forward(const at::Tensor& x, bool train) const;
};

// "{conv}.weight" (and "{conv}.bias" when `with_bias`), then the batch norm
// under `bn`.
Result<ConvNorm> load_conv_norm(const WeightStore& weights, std::string_view conv, std::string_view bn,
                                std::int64_t in, std::int64_t out, std::int64_t k, ConvSettings settings,
                                bool with_bias = false);

struct BasicBlock {
  ConvNorm conv1;  // conv1, bn1
  ConvNorm conv2;  // conv2, bn2
  std::optional<ConvNorm> downsample;  // downsample.0, downsample.1

  static Result<BasicBlock> load(WeightStore weights, std::int64_t in, std::int64_t planes, std::int64_t stride);
};

// The stride sits on the 3 × 3 convolution; output 4 × planes channels.
struct Bottleneck {
  ConvNorm conv1;  // conv1, bn1
  ConvNorm conv2;  // conv2, bn2
  ConvNorm conv3;  // conv3, bn3
  std::optional<ConvNorm> downsample;

  static Result<Bottleneck> load(WeightStore weights, std::int64_t in, std::int64_t planes, std::int64_t stride);
};

using ResidualBlock = std::variant<BasicBlock, Bottleneck>;

at::Tensor residual_block_forward(const ResidualBlock& block, const at::Tensor& x, bool train);

struct ResNetBackbone {
  ConvNorm conv1;  // conv1, bn1
  std::array<std::vector<ResidualBlock>, 4> layers;
  Linear fc;

  static Result<ResNetBackbone> load(const WeightStore& weights, FontBackboneKind kind);
  at::Tensor forward(const at::Tensor& x, bool train) const;
};

// The blocks of one stage: block 0 from `in` channels with `stride`, the
// others from planes × expansion with stride 1.
Result<std::vector<ResidualBlock>> make_resnet_layer(const WeightStore& weights, bool bottleneck, std::int64_t in,
                                                     std::int64_t planes, std::int64_t blocks, std::int64_t stride);

struct SequentialFontNet {
  ConvNorm conv0;  // "0", "1"
  ConvNorm conv4;  // "4", "5"
  Conv2d conv8;
  Conv2d conv9;
  Conv2d conv10;
  Linear fc14;
  Linear fc16;
  Linear fc18;

  static Result<SequentialFontNet> load(const WeightStore& weights);
  at::Tensor forward(const at::Tensor& x, bool train) const;
};

class FontDetectorModel {
 public:
  // Reads every tensor of the kind's architecture; a missing or misshaped
  // tensor fails with the store's error.
  static Result<FontDetectorModel> load(const WeightStore& weights, FontBackboneKind kind);

  // x [B, 3, S, S] in the weights' element type → [B, 6162]. A network
  // width other than 6150 or 6162 fails with "Unexpected output dimension
  // from backbone: got {}, expected 6162".
  Result<at::Tensor> forward(const at::Tensor& x, bool train) const;

  FontBackboneKind kind() const { return kind_; }
  const std::variant<ResNetBackbone, SequentialFontNet>& network() const { return network_; }

 private:
  FontBackboneKind kind_ = FontBackboneKind::ResNet50;
  std::variant<ResNetBackbone, SequentialFontNet> network_;
};

// A width of 6150 gets 12 zero columns; 6162 is kept; any other width fails.
Result<at::Tensor> pad_font_outputs(const at::Tensor& logits);

}  // namespace velumi::ml::font_detector
