#pragma once
// The convolution layers of the page-layout network: a bias-free convolution,
// a batch norm with stored statistics and an activation, in the loading
// variants the backbone, the encoder and the mask branch use. Both are read
// as the file names them; the batch norm is then folded into the convolution
// (ml/common/layers/batch_norm_folding.h), so a forward is one convolution
// with bias and the activation. The shared transformer blocks (feed-forward,
// attention, MLP heads) are in ml/common/detr/transformer_layers.h.

#include <cstdint>
#include <optional>
#include <string_view>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/activation.h"
#include "ml/common/layers/channels_last.h"
#include "ml/common/layers/conv.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::pp_doclayout_v3 {

// On the CPU the network runs channels-last (ml/common/layers/channels_last.h):
// every kernel is stored in that layout at load, and maps rebuilt by
// reshaping are made channels-last again.

// y · scale + bias with one-element "scale" and "bias".
struct LearnableAffineBlock {
  at::Tensor scale;  // [1]
  at::Tensor bias;   // [1]
};

// The backbone's layer: "convolution" (padding (k − 1) / 2), "normalization",
// the activation, and the optional affine block "lab".
struct ConvLayer {
  Conv2d convolution;  // "normalization" folded in
  LayerActivation activation = LayerActivation::identity;
  std::optional<LearnableAffineBlock> lab;

  // The affine block is read only when `affine` is set and the activation is
  // not identity; an unknown activation fails after the convolution and batch
  // norm were read.
  static Result<ConvLayer> load(const WeightStore& weights, std::int64_t in, std::int64_t out, std::int64_t k,
                                std::int64_t stride, std::int64_t groups, std::optional<std::string_view> activation,
                                bool affine, double eps);
  at::Tensor forward(const at::Tensor& x) const;
};

struct ConvNormLayer {
  Conv2d conv;  // the batch norm folded in
  LayerActivation activation = LayerActivation::identity;

  // "conv" [out, in, k, k] with the given stride and padding, "norm", then the
  // activation name (absent: identity).
  static Result<ConvNormLayer> load(const WeightStore& weights, std::int64_t in, std::int64_t out, std::int64_t k,
                                    std::int64_t stride, std::int64_t padding,
                                    std::optional<std::string_view> activation, double eps);
  // The mask branch's variant: "convolution" 3 × 3, stride 1, padding 1,
  // "normalization", SiLU.
  static Result<ConvNormLayer> load_3x3_silu(const WeightStore& weights, std::int64_t in, std::int64_t out,
                                             double eps);
  at::Tensor forward(const at::Tensor& x) const;
};

// "0": a convolution (1 × 1 unless given), "1": a batch norm; no activation.
struct InputProjection {
  Conv2d conv;  // "1" folded in

  static Result<InputProjection> load(const WeightStore& weights, std::int64_t in, std::int64_t out, double eps,
                                      std::int64_t k = 1, std::int64_t stride = 1, std::int64_t padding = 0);
  at::Tensor forward(const at::Tensor& x) const;
};

}  // namespace velumi::ml::pp_doclayout_v3
