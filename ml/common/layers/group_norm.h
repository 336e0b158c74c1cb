#pragma once
// Group normalisation over (channels / groups) consecutive channels and every
// position of each sample, with the biased variance, then a per-channel scale
// and shift. 16-bit inputs (bf16, f16) are normalised in F32 and converted
// back, so the statistics never lose precision.

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {

struct GroupNorm {
  at::Tensor weight;  // [channels]
  at::Tensor bias;    // [channels]
  std::int64_t groups = 32;
  double eps = 1e-6;

  at::Tensor forward(const at::Tensor& x) const;
};

// Fetches "weight", then "bias", both [channels].
Result<GroupNorm> load_group_norm(std::int64_t channels, std::int64_t groups, double eps, WeightStore weights);

}  // namespace velumi::ml
