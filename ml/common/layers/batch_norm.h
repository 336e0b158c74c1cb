#pragma once
// Batch norm in its evaluation form, per channel c of axis 1:
//   y = (x − running_mean[c]) / √(running_var[c] + eps) · weight[c] + bias[c]

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {

struct BatchNorm {
  at::Tensor running_mean;
  at::Tensor running_var;
  at::Tensor weight;
  at::Tensor bias;
  double eps = 1e-5;
  // Kept for the record; nothing is trained.
  double momentum = 0.1;

  at::Tensor forward(const at::Tensor& x) const;
};

// Fetches "running_mean", "running_var", "weight", "bias" ([features] each).
// A negative eps fails before anything is read: "batch-norm eps cannot be
// negative {eps}".
Result<BatchNorm> load_batch_norm(std::int64_t features, double eps, WeightStore weights);

// `value` in plain decimal notation, shortest form that reads back the same,
// never with an exponent: 1e-10 → "0.0000000001", -0.5 → "-0.5", 2.0 → "2".
std::string plain_decimal(double value);

}  // namespace velumi::ml
