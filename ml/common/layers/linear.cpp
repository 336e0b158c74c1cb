/*
 * Computes a linear layer as a matrix product or, for contiguous three-dimensional CPU input, as a
 * 1 × 1 convolution.
 */
#include "ml/common/layers/linear.h"

#include <ATen/ATen.h>

namespace velumi::ml {

at::Tensor Linear::forward(const at::Tensor& x) const { return at::linear(x, weight, bias ? *bias : at::Tensor()); }

at::Tensor Linear::forward_positions(const at::Tensor& x) const {
  // The `view` below needs gapless memory and three axes; other inputs take the matrix product.
  if (!x.is_cpu() || x.dim() != 3 || !x.is_contiguous()) return forward(x);
  const std::int64_t b = x.size(0), s = x.size(1), in = x.size(2), out = weight.size(0);
  // Permuting [b, s, 1, in] to [b, in, s, 1] moves no data: each position's channels stay
  // adjacent, which is the channels-last layout.
  const at::Tensor map = x.view({b, s, 1, in}).permute({0, 3, 1, 2});
  const at::Tensor kernel = weight.contiguous().view({out, in, 1, 1});
  return at::conv2d(map, kernel, bias ? *bias : at::Tensor()).permute({0, 2, 3, 1}).reshape({b, s, out});
}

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
