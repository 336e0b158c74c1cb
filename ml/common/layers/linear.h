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
  // `forward` over many positions (B, S, in) at once, such as an encoder's
  // memory: on the CPU a 1 × 1 convolution over the positions seen as a
  // channels-last (B, in, S, 1) map, which the engine's convolution kernels
  // compute faster than its matrix product, without a copy either way. The
  // sums run in another order: results agree to rounding, not bit for bit.
  at::Tensor forward_positions(const at::Tensor& x) const;
};

// Fetches "weight" [out, in], then "bias" [out]; both are required.
Result<Linear> load_linear(std::int64_t in, std::int64_t out, WeightStore weights);

// The first of the components `names` under which a linear layer loads; when
// none does, the error of the last attempt ("no linear names provided" for an
// empty list).
Result<Linear> load_linear_first_of(const WeightStore& weights, std::span<const std::string_view> names,
                                    std::int64_t in, std::int64_t out);

}  // namespace velumi::ml
