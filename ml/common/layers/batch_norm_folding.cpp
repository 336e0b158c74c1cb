/*
 * Rewrites a convolution's kernel and bias so that a following batch norm or channel scale needs
 * no step of its own. The public functions do their arithmetic inside `tensor_call`, then hand the
 * new kernel to what depends on its final values: the ZLUDA re-layout, or phase preparation for a
 * transposed convolution. A folded or scaled `Conv2d` comes back without activation or packed
 * form, so both are set afterwards.
 */
#include "ml/common/layers/batch_norm_folding.h"

#include <vector>

#include <ATen/ATen.h>

#include "ml/support/tensor_call.h"

namespace velumi::ml {
namespace {

constexpr std::string_view kFoldingContext = "failed to fold a batch norm into its convolution";

// Narrower kernels are widened to F32, so the square root and division do not round in the
// kernel's own type.
at::ScalarType folding_type(const at::Tensor& kernel) {
  return kernel.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
}

// (C) → (C, 1, …) to scale a kernel per output channel, the kernel's axis
// `axis`.
at::Tensor per_output_channel(const at::Tensor& values, const at::Tensor& kernel, std::size_t axis = 0) {
  std::vector<std::int64_t> shape(static_cast<std::size_t>(kernel.dim()), 1);
  // The -1 lets `view` infer C: for a 4-D kernel and axis 1 the shape is [1, C, 1, 1].
  shape[axis] = -1;
  return values.view(shape);
}

struct FoldedTensors {
  at::Tensor weight;
  at::Tensor bias;
};

// The kernel and bias of bn(conv(x)) for a kernel whose output channels are
// axis `axis`.
FoldedTensors fold_into(const at::Tensor& kernel, const std::optional<at::Tensor>& conv_bias, const BatchNorm& bn,
                        std::size_t axis) {
  const at::ScalarType type = kernel.scalar_type();
  const at::ScalarType compute = folding_type(kernel);
  at::Tensor scale = bn.weight.to(compute) / at::sqrt(bn.running_var.to(compute) + bn.eps);
  at::Tensor weight = kernel.to(compute) * per_output_channel(scale, kernel, axis);
  // With weight 3, variance 4 and a negligible eps, scale is 1.5; a convolution bias of 6, mean 2
  // and batch-norm bias 1 then give (6 − 2) · 1.5 + 1 = 7.
  at::Tensor shift = conv_bias ? conv_bias->to(compute) - bn.running_mean.to(compute) : -bn.running_mean.to(compute);
  at::Tensor bias = shift * scale + bn.bias.to(compute);
  return {weight.to(type).contiguous(), bias.to(type)};
}

// Needs weight, bias and settings as the first three members of `Conv`, in that order. The result
// has a bias even when `conv` had none, since the mean and the batch norm's bias supply one.
template <class Conv>
Result<Conv> batch_norm_folded(const Conv& conv, const BatchNorm& bn) {
  return tensor_call(kFoldingContext, [&] {
    FoldedTensors folded = fold_into(conv.weight, conv.bias, bn, 0);
    return Conv{std::move(folded.weight), std::move(folded.bias), conv.settings};
  });
}

}  // namespace

Result<Conv2d> fold_batch_norm(const Conv2d& conv, const BatchNorm& bn) {
  return fix_conv2d_weight_for_zluda(VELUMI_TRY_VALUE(batch_norm_folded(conv, bn)));
}

Result<Conv1d> fold_batch_norm(const Conv1d& conv, const BatchNorm& bn) {
  Conv1d folded = VELUMI_TRY_VALUE(batch_norm_folded(conv, bn));
  return fix_conv1d_weight_for_zluda(std::move(folded.weight), std::move(folded.bias), folded.settings);
}

Result<ConvTranspose2d> fold_batch_norm(const ConvTranspose2d& conv, const BatchNorm& bn) {
  ConvTranspose2d layer = VELUMI_TRY_VALUE(tensor_call(kFoldingContext, [&] {
    FoldedTensors folded = fold_into(conv.weight, conv.bias, bn, 1);
    return ConvTranspose2d{std::move(folded.weight), std::move(folded.bias), conv.settings, {}};
  }));
  // `forward` prefers prepared phases to `weight`, so phases carried over from `conv` would still
  // compute the unfolded convolution.
  layer.phases = VELUMI_TRY_VALUE(prepare_conv_transpose_phases(layer.weight, layer.bias, layer.settings));
  return layer;
}

Result<Conv2d> scale_output_channels(const Conv2d& conv, const at::Tensor& scale) {
  auto scaled = VELUMI_TRY_VALUE(tensor_call(kFoldingContext, [&] {
    const at::ScalarType type = conv.weight.scalar_type();
    // Flattening lets a scale stored as [1, C, 1, 1] serve as well as [C].
    const at::Tensor s = scale.to(folding_type(conv.weight)).flatten();
    at::Tensor weight = conv.weight.to(s.scalar_type()) * per_output_channel(s, conv.weight);
    // A pure scale adds no offset, so a convolution without bias stays without one.
    std::optional<at::Tensor> bias;
    if (conv.bias) bias = (conv.bias->to(s.scalar_type()) * s).to(type);
    return Conv2d{weight.to(type).contiguous(), std::move(bias), conv.settings};
  }));
  return fix_conv2d_weight_for_zluda(std::move(scaled));
}

}  // namespace velumi::ml
