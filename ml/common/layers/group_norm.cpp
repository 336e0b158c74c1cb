/*
 * Normalises maps by channel groups through the library, widening 16-bit input, weight and bias
 * together, and rejects an impossible group count at load.
 */
#include "ml/common/layers/group_norm.h"

#include <ATen/ATen.h>

namespace velumi::ml {

at::Tensor GroupNorm::forward(const at::Tensor& x) const {
  const auto type = x.scalar_type();
  if (type == at::kBFloat16 || type == at::kHalf)
    return at::group_norm(x.to(at::kFloat), groups, weight.to(at::kFloat), bias.to(at::kFloat), eps).to(type);
  return at::group_norm(x, groups, weight, bias, eps);
}

Result<GroupNorm> load_group_norm(std::int64_t channels, std::int64_t groups, double eps, WeightStore weights) {
  // The test for less than 1 comes first, so the remainder is never taken with a divisor of zero.
  if (groups < 1 || channels % groups != 0)
    return fail("{} channels cannot be split into {} normalisation groups", channels, groups);
  GroupNorm norm;
  norm.weight = VELUMI_TRY_VALUE(weights.get("weight", {channels}));
  norm.bias = VELUMI_TRY_VALUE(weights.get("bias", {channels}));
  norm.groups = groups;
  norm.eps = eps;
  return norm;
}

}  // namespace velumi::ml
