/*
 * Loads and runs convolutions, choosing at each 2-D call between the packed oneDNN form and the
 * library's convolution. Loaders check the groups, fetch tensors of exact shape and finish with
 * the ZLUDA re-layout. The activation is part of the layer: the packed form applies it itself,
 * while the library path applies it in place afterwards, so callers see the same formula either
 * way.
 */
#include "ml/common/layers/conv.h"

#include <ATen/ATen.h>

#include "ml/common/layers/onednn_convolution.h"
#include "runtime/zluda/zluda_active.h"

namespace velumi::ml {
namespace {

// Pads the last axis (`axis`) with one zero at its end and narrows back: a
// view of a new buffer whose rows are one element longer.
Result<at::Tensor> relayout_kernel(const at::Tensor& kernel, std::int64_t axis) {
  try {
    // Checked first because `size(axis)` throws on a missing axis; this way the caller gets a
    // message with both dimension counts.
    if (kernel.dim() <= axis)
      return fail("convolution kernel has {} dimensions, expected {}", kernel.dim(), axis + 1);
    std::int64_t width = kernel.size(axis);
    auto sizes = kernel.sizes().vec();
    sizes[static_cast<std::size_t>(axis)] = width + 1;
    at::Tensor padded = at::zeros(sizes, kernel.options());
    padded.narrow(axis, 0, width).copy_(kernel);
    // For a [8, 4, 3, 3] kernel and axis 3 the buffer is [8, 4, 3, 4]: the view has the old shape,
    // but its rows start 4 elements apart. Calling `contiguous()` on it would close the gaps
    // again, so the re-layout has to come last.
    return padded.narrow(axis, 0, width);
  } catch (const std::exception& e) {
    return fail(Error::from_exception(e));
  }
}

// Must run before a loader computes in / groups: it rules out division by zero and a truncated
// quotient, such as 8 channels in 3 groups.
Result<void> check_groups(std::int64_t in, const ConvSettings& settings) {
  if (settings.groups < 1) return fail("convolution groups must be at least 1, got {}", settings.groups);
  if (in % settings.groups != 0)
    return fail("{} input channels cannot be split into {} convolution groups", in, settings.groups);
  return {};
}

}  // namespace

at::Tensor& activate_conv_output(at::Tensor& y, ConvActivation activation, float negative_slope) {
  switch (activation) {
    case ConvActivation::none:
      break;
    case ConvActivation::relu:
      at::relu_(y);
      break;
    case ConvActivation::leaky_relu:
      at::leaky_relu_(y, negative_slope);
      break;
    case ConvActivation::silu:
      at::silu_(y);
      break;
    case ConvActivation::sigmoid:
      at::sigmoid_(y);
      break;
  }
  return y;
}

Conv2d followed_by(Conv2d conv, ConvActivation activation, float negative_slope) {
  conv.activation = activation;
  conv.negative_slope = negative_slope;
  // The packed form has the activation built in, so an old one would go on applying the previous
  // activation.
  if (conv.packed) conv.packed = OnednnConvolution::pack(conv);
  return conv;
}

at::Tensor forward_then(const Conv2d& conv, const at::Tensor& x, ConvActivation act, float negative_slope) {
  at::Tensor y = conv.forward(x);
  // The convolution has already applied `act`; a second pass would change the values: leaky ReLU
  // of slope 0.1 takes -1 to -0.1, then to -0.01. The slope is compared for leaky ReLU alone, as
  // the others ignore it.
  if (conv.activation == act && (act != ConvActivation::leaky_relu || conv.negative_slope == negative_slope)) return y;
  return activate_conv_output(y, act, negative_slope);
}

at::Tensor Conv2d::forward(const at::Tensor& x) const {
  // The packed form has to accept both this layer and this map; otherwise the library computes the
  // result from `weight` and `bias`.
  if (packed && packed->packs(*this) && packed->runs(x)) return packed->forward(x);
  at::Tensor y = at::conv2d(x, weight, bias ? *bias : at::Tensor(), settings.stride, settings.padding,
                            settings.dilation, settings.groups);
  return activate_conv_output(y, activation, negative_slope);
}

void Conv2d::forward_adding_into(const at::Tensor& x, at::Tensor& into) const {
  if (packed && packed->packs(*this) && packed->runs(x) && packed->can_add_into(x, into)) {
    packed->forward_adding_into(x, into);
    return;
  }
  into.add_(at::conv2d(x, weight, bias ? *bias : at::Tensor(), settings.stride, settings.padding, settings.dilation,
                       settings.groups));
  // The activation comes after the sum: with ReLU, a convolution value of -3 and 5 in `into` give
  // 2, whereas activating the convolution first would give 5.
  activate_conv_output(into, activation, negative_slope);
}

at::Tensor Conv1d::forward(const at::Tensor& x) const {
  return at::conv1d(x, weight, bias ? *bias : at::Tensor(), settings.stride, settings.padding, settings.dilation,
                    settings.groups);
}

Result<Conv2d> fix_conv2d_weight_for_zluda(Conv2d layer, bool zluda_active) {
  if (!zluda_active) return layer;
  // Axis 3 is the kernel's width, the innermost axis of [out, in / groups, k, k].
  layer.weight = VELUMI_TRY_VALUE(relayout_kernel(layer.weight, 3));
  return layer;
}

Result<Conv2d> fix_conv2d_weight_for_zluda(Conv2d layer) {
  return fix_conv2d_weight_for_zluda(std::move(layer), runtime::zluda::is_active());
}

Result<Conv1d> fix_conv1d_weight_for_zluda(at::Tensor weight, std::optional<at::Tensor> bias, ConvSettings settings,
                                           bool zluda_active) {
  // A 1-D kernel is [out, in / groups, k], so its rows run along axis 2.
  if (zluda_active) weight = VELUMI_TRY_VALUE(relayout_kernel(weight, 2));
  return Conv1d{std::move(weight), std::move(bias), settings};
}

Result<Conv1d> fix_conv1d_weight_for_zluda(at::Tensor weight, std::optional<at::Tensor> bias,
                                           ConvSettings settings) {
  return fix_conv1d_weight_for_zluda(std::move(weight), std::move(bias), settings, runtime::zluda::is_active());
}

Result<Conv2d> load_conv2d_no_bias(std::int64_t in, std::int64_t out, std::int64_t k, ConvSettings settings,
                                   WeightStore weights) {
  VELUMI_TRY(check_groups(in, settings));
  Conv2d layer;
  // Each group sees only its share of the input: 32 channels in 4 groups make the second axis 8.
  layer.weight = VELUMI_TRY_VALUE(weights.get("weight", {out, in / settings.groups, k, k}));
  layer.settings = settings;
  return fix_conv2d_weight_for_zluda(std::move(layer));
}

Result<Conv2d> load_conv2d(std::int64_t in, std::int64_t out, std::int64_t k, ConvSettings settings,
                           WeightStore weights) {
  VELUMI_TRY(check_groups(in, settings));
  Conv2d layer;
  layer.weight = VELUMI_TRY_VALUE(weights.get("weight", {out, in / settings.groups, k, k}));
  layer.bias = VELUMI_TRY_VALUE(weights.get("bias", {out}));
  layer.settings = settings;
  return fix_conv2d_weight_for_zluda(std::move(layer));
}

}  // namespace velumi::ml
