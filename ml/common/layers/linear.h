#pragma once
// A fully connected layer over the last axis: y = x·weightᵀ + bias.

#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {

struct Linear {
  at::Tensor weight;               // [out, in]
  std::optional<at::Tensor> bias;  // [out]

  at::Tensor forward(const at::Tensor& x) const;
};

// Fetches "weight" [out, in], then "bias" [out]; both are required.
Result<Linear> load_linear(std::int64_t in, std::int64_t out, WeightStore weights);

}  // namespace velumi::ml
