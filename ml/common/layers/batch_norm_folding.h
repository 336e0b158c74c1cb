#pragma once
// Inference-time folding of a batch norm into the convolution before it:
// bn(conv(x)) = conv′(x) with, per output channel c,
//   s = weight[c] / √(running_var[c] + eps)
//   W′[c] = W[c] · s,   b′[c] = (b[c] − running_mean[c]) · s + bias[c]
// (b = 0 for a convolution without bias). One pass over the output instead of
// two; the values agree with the two steps to rounding.

#include "base/error/error.h"
#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/conv.h"

namespace velumi::ml {

// Computed in F32 (F64 for an F64 kernel) and stored in the kernel's element
// type; the folded kernel passes through `fix_conv2d_weight_for_zluda`.
Result<Conv2d> fold_batch_norm(const Conv2d& conv, const BatchNorm& bn);

}  // namespace velumi::ml
