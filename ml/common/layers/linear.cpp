#include "ml/common/layers/linear.h"

#include <ATen/ATen.h>

namespace velumi::ml {

at::Tensor Linear::forward(const at::Tensor& x) const { return at::linear(x, weight, bias ? *bias : at::Tensor()); }

Result<Linear> load_linear(std::int64_t in, std::int64_t out, WeightStore weights) {
  Linear layer;
  layer.weight = VELUMI_TRY_VALUE(weights.get("weight", {out, in}));
  layer.bias = VELUMI_TRY_VALUE(weights.get("bias", {out}));
  return layer;
}

Result<Linear> load_linear_first_of(const WeightStore& weights, std::span<const std::string_view> names,
                                    std::int64_t in, std::int64_t out) {
  Result<Linear> last = fail("no linear names provided");
  for (std::string_view name : names) {
    last = load_linear(in, out, weights.at(name));
    if (last) break;
  }
  return last;
}

}  // namespace velumi::ml
