#pragma once
// The precision guard of the quantised transformer: on a CUDA device a bf16 or
// f16 input of a linear map or a normalisation is computed in F32 and the
// result converted back; on the CPU nothing is converted. The plan is a pure
// function of (device, element type), so `ComputeDevice::simulated_cuda`
// takes the CUDA branch in tests.

#include <functional>
#include <optional>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/quant/quant_linear.h"

namespace velumi::ml {

struct PrecisionPlan {
  bool compute_in_f32 = false;                // convert the input to F32 first
  std::optional<c10::ScalarType> result_type;  // convert a result of another type to this one
};

PrecisionPlan precision_plan(const ComputeDevice& device, c10::ScalarType input);

// Applies `op` to `x` through the plan for `device`; errors pass unchanged.
Result<at::Tensor> guarded(const ComputeDevice& device, const at::Tensor& x,
                           const std::function<Result<at::Tensor>(const at::Tensor&)>& op);

struct RmsNorm {
  at::Tensor weight;  // [width], F32
  double eps = 1e-6;
};

struct GuardedLayerNorm {
  std::optional<at::Tensor> weight;  // [width]
  std::optional<at::Tensor> bias;    // [width]
  double eps = 1e-6;
};

Result<at::Tensor> guarded_linear(const QuantLinear& linear, const at::Tensor& x);
// x · rsqrt(mean(x²) + eps) · weight over the last axis.
Result<at::Tensor> guarded_rms_norm(const RmsNorm& norm, const at::Tensor& x, const ComputeDevice& device);
Result<at::Tensor> guarded_layer_norm(const GuardedLayerNorm& norm, const at::Tensor& x, const ComputeDevice& device);

}  // namespace velumi::ml
