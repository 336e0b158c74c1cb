#pragma once
// A fully connected layer over the last axis: y = x·weightᵀ + bias.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

// The first of the components `names` under which a linear layer loads; when
// none does, the error of the last attempt ("no linear names provided" for an
// empty list).
Result<Linear> load_linear_first_of(const WeightStore& weights, std::span<const std::string_view> names,
                                    std::int64_t in, std::int64_t out);

}  // namespace velumi::ml
