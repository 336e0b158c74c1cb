/*
 * Builds convolution layers from stored weights and runs them. Each loader reads a bias-free
 * convolution and its batch norm, folds the second into the first and stores the kernel
 * channels-last on the CPU; the variants differ in weight names, padding and activation. A forward
 * is then one convolution, followed by whatever activation is still due and, for ConvLayer, the
 * optional scale and bias.
 */
#include "ml/pp_doclayout_v3/layers.h"

#include <ATen/ATen.h>

#include "ml/common/layers/batch_norm_folding.h"

namespace velumi::ml::pp_doclayout_v3 {
Result<ConvLayer> ConvLayer::load(const WeightStore& weights, std::int64_t in, std::int64_t out, std::int64_t k,
                                  std::int64_t stride, std::int64_t groups,
                                  std::optional<std::string_view> activation, bool affine, double eps) {
  ConvLayer layer;
  // For an odd k this padding keeps height and width at stride 1: k = 3 pads by 1, k = 5 by 2.
  const ConvSettings settings{.padding = (k - 1) / 2, .stride = stride, .dilation = 1, .groups = groups};
  const Conv2d conv = VELUMI_TRY_VALUE(load_conv2d_no_bias(in, out, k, settings, weights.at("convolution")));
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(out, eps, weights.at("normalization")));
  layer.activation = VELUMI_TRY_VALUE(parse_activation(activation));
  // The batch norm is folded in first, because the activation has to act on the normalised output.
  // The convolution is also told which activation follows, and forward asks activation_after about
  // it, so the two calls belong together.
  layer.convolution =
      kernel_channels_last_on_cpu(followed_by(VELUMI_TRY_VALUE(fold_batch_norm(conv, bn)), layer.activation));
  if (affine && layer.activation != LayerActivation::identity) {
    const WeightStore lab = weights.at("lab");
    LearnableAffineBlock block;
    // One element each, so a single scale and bias broadcast over the whole map.
    block.scale = VELUMI_TRY_VALUE(lab.get("scale", {1}));
    block.bias = VELUMI_TRY_VALUE(lab.get("bias", {1}));
    layer.lab = std::move(block);
  }
  return layer;
}

at::Tensor ConvLayer::forward(const at::Tensor& x) const {
  at::Tensor y = activate_in_place(activation_after(convolution, activation), convolution.forward(x));
  // The affine step comes after the activation, so it can shift values below zero even after a
  // ReLU.
  if (lab) y = y * lab->scale + lab->bias;
  return y;
}

Result<ConvNormLayer> ConvNormLayer::load(const WeightStore& weights, std::int64_t in, std::int64_t out,
                                          std::int64_t k, std::int64_t stride, std::int64_t padding,
                                          std::optional<std::string_view> activation, double eps) {
  ConvNormLayer layer;
  const ConvSettings settings{.padding = padding, .stride = stride, .dilation = 1, .groups = 1};
  const Conv2d conv = VELUMI_TRY_VALUE(load_conv2d_no_bias(in, out, k, settings, weights.at("conv")));
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(out, eps, weights.at("norm")));
  layer.activation = VELUMI_TRY_VALUE(parse_activation(activation));
  // Same order as in ConvLayer::load: fold, announce the activation, then change the layout.
  layer.conv = kernel_channels_last_on_cpu(followed_by(VELUMI_TRY_VALUE(fold_batch_norm(conv, bn)), layer.activation));
  return layer;
}

Result<ConvNormLayer> ConvNormLayer::load_3x3_silu(const WeightStore& weights, std::int64_t in, std::int64_t out,
                                                   double eps) {
  ConvNormLayer layer;
  const ConvSettings settings{.padding = 1, .stride = 1, .dilation = 1, .groups = 1};
  const Conv2d conv = VELUMI_TRY_VALUE(load_conv2d_no_bias(in, out, 3, settings, weights.at("convolution")));
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(out, eps, weights.at("normalization")));
  // The activation is fixed here, so unlike in load no name has to be parsed.
  layer.activation = LayerActivation::silu;
  layer.conv = kernel_channels_last_on_cpu(followed_by(VELUMI_TRY_VALUE(fold_batch_norm(conv, bn)), layer.activation));
  return layer;
}

at::Tensor ConvNormLayer::forward(const at::Tensor& x) const {
  return activate_in_place(activation_after(conv, activation), conv.forward(x));
}

Result<InputProjection> InputProjection::load(const WeightStore& weights, std::int64_t in, std::int64_t out,
                                              double eps, std::int64_t k, std::int64_t stride, std::int64_t padding) {
  InputProjection layer;
  const ConvSettings settings{.padding = padding, .stride = stride, .dilation = 1, .groups = 1};
  const Conv2d conv = VELUMI_TRY_VALUE(load_conv2d_no_bias(in, out, k, settings, weights.at("0")));
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(out, eps, weights.at("1")));
  // No activation is announced to the convolution, which matches a forward that applies none.
  layer.conv = kernel_channels_last_on_cpu(VELUMI_TRY_VALUE(fold_batch_norm(conv, bn)));
  return layer;
}

at::Tensor InputProjection::forward(const at::Tensor& x) const { return conv.forward(x); }

}  // namespace velumi::ml::pp_doclayout_v3
