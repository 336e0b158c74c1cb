/*
 * Wraps a linear map or a normalisation so that its input may be widened first and its result
 * returned in the input's type. The three public wrappers hand their arithmetic to guarded as a
 * callback, and guarded asks precision_plan what to convert. The callback sees the converted
 * input, not x, so weights are cast to match that input.
 */
#include "ml/common/quant/precision_guard.h"

#include <ATen/ATen.h>

#include "ml/common/engine_call.h"

namespace velumi::ml {

PrecisionPlan precision_plan(const ComputeDevice& device, c10::ScalarType input) {
  const bool half = input == at::kBFloat16 || input == at::kHalf;
  // The result type is set for a half input on either device: on the CPU the operation runs in
  // bf16 or f16, but a result that comes out as F32 is still converted back.
  return {.compute_in_f32 = half && device.is_cuda(), .result_type = half ? std::optional(input) : std::nullopt};
}

Result<at::Tensor> guarded(const ComputeDevice& device, const at::Tensor& x,
                           const std::function<Result<at::Tensor>(const at::Tensor&)>& op) {
  const PrecisionPlan plan = precision_plan(device, x.scalar_type());
  at::Tensor input = x;
  if (plan.compute_in_f32) input = VELUMI_TRY_VALUE(engine_call([&] { return x.to(at::kFloat); }));
  auto result = VELUMI_TRY_VALUE(op(input));
  if (plan.result_type && result.scalar_type() != *plan.result_type)
    return engine_call([&] { return result.to(*plan.result_type); });
  return result;
}

Result<at::Tensor> guarded_linear(const QuantLinear& linear, const at::Tensor& x) {
  return guarded(linear.device(), x, [&](const at::Tensor& input) { return linear.forward(input); });
}

Result<at::Tensor> guarded_rms_norm(const RmsNorm& norm, const at::Tensor& x, const ComputeDevice& device) {
  return guarded(device, x, [&](const at::Tensor& input) {
    return engine_call([&] {
      // eps sits under the root, so a row of zeros gives a finite factor (1000 for 1e-6) and stays
      // zero.
      at::Tensor rrms = at::rsqrt(input.pow(2).mean(-1, /*keepdim=*/true) + norm.eps);
      return input * rrms * norm.weight.to(input.scalar_type());
    });
  });
}

Result<at::Tensor> guarded_layer_norm(const GuardedLayerNorm& norm, const at::Tensor& x, const ComputeDevice& device) {
  return guarded(device, x, [&](const at::Tensor& input) {
    return engine_call([&] {
      // An absent weight or bias becomes an undefined tensor, which layer_norm takes as no scale
      // or no shift.
      auto cast = [&](const std::optional<at::Tensor>& t) { return t ? t->to(input.scalar_type()) : at::Tensor(); };
      return at::layer_norm(input, {input.size(-1)}, cast(norm.weight), cast(norm.bias), norm.eps);
    });
  });
}

}  // namespace velumi::ml
