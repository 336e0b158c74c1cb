/*
 * Applies the library's layer norm over a last axis whose width is read from the weight, so the
 * input must end in that size.
 */
#include "ml/common/layers/layer_norm.h"

#include <ATen/ATen.h>

namespace velumi::ml {

at::Tensor LayerNorm::forward(const at::Tensor& x) const {
  return at::layer_norm(x, {weight.size(0)}, weight, bias, eps, /*cudnn_enable=*/false);
}

Result<LayerNorm> load_layer_norm(std::int64_t width, double eps, WeightStore weights) {
  LayerNorm ln;
  ln.weight = VELUMI_TRY_VALUE(weights.get("weight", {width}));
  ln.bias = VELUMI_TRY_VALUE(weights.get("bias", {width}));
  ln.eps = eps;
  return ln;
}

}  // namespace velumi::ml
