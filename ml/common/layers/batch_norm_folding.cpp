#include "ml/common/layers/batch_norm_folding.h"

#include <ATen/ATen.h>

#include "ml/support/tensor_call.h"

namespace velumi::ml {

Result<Conv2d> fold_batch_norm(const Conv2d& conv, const BatchNorm& bn) {
  auto folded = VELUMI_TRY_VALUE(tensor_call("failed to fold a batch norm into its convolution", [&] {
    const at::ScalarType type = conv.weight.scalar_type();
    const at::ScalarType compute = type == at::kDouble ? at::kDouble : at::kFloat;
    at::Tensor scale = bn.weight.to(compute) / at::sqrt(bn.running_var.to(compute) + bn.eps);
    at::Tensor weight = conv.weight.to(compute) * scale.view({-1, 1, 1, 1});
    at::Tensor shift = conv.bias ? conv.bias->to(compute) - bn.running_mean.to(compute) : -bn.running_mean.to(compute);
    at::Tensor bias = shift * scale + bn.bias.to(compute);
    return Conv2d{weight.to(type).contiguous(), bias.to(type), conv.settings};
  }));
  return fix_conv2d_weight_for_zluda(std::move(folded));
}

}  // namespace velumi::ml
