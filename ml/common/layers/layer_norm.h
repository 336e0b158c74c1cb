#pragma once
// Layer norm over the last axis, with the population variance:
//   y = (x − mean) / √(variance + eps) · weight + bias

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {

struct LayerNorm {
  at::Tensor weight;  // [width]
  at::Tensor bias;    // [width]
  double eps = 1e-5;

  at::Tensor forward(const at::Tensor& x) const;
};

// Fetches "weight", then "bias"; both are required.
Result<LayerNorm> load_layer_norm(std::int64_t width, double eps, WeightStore weights);

}  // namespace velumi::ml
