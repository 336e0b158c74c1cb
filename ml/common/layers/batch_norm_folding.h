#pragma once
// Inference-time folding of a batch norm into the convolution before it:
// bn(conv(x)) = conv′(x) with, per output channel c,
//   s = weight[c] / √(running_var[c] + eps)
//   W′[c] = W[c] · s,   b′[c] = (b[c] − running_mean[c]) · s + bias[c]
// (b = 0 for a convolution without bias). One pass over the output instead of
// two; the values agree with the two steps to rounding.

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/conv.h"
#include "ml/common/layers/conv_transpose.h"

namespace velumi::ml {

// Computed in F32 (F64 for an F64 kernel) and stored in the kernel's element
// type; the folded kernel passes through `fix_conv2d_weight_for_zluda`.
Result<Conv2d> fold_batch_norm(const Conv2d& conv, const BatchNorm& bn);
// The same for a 1-D convolution (`fix_conv1d_weight_for_zluda`).
Result<Conv1d> fold_batch_norm(const Conv1d& conv, const BatchNorm& bn);

// The same for a transposed convolution, whose output channels are the
// kernel's second axis; the phase kernels are prepared again from the
// folded kernel.
Result<ConvTranspose2d> fold_batch_norm(const ConvTranspose2d& conv, const BatchNorm& bn);

// A layer scale after a convolution, folded the same way: every output
// channel c, kernel and bias, multiplied by scale[c] (any shape of C values).
Result<Conv2d> scale_output_channels(const Conv2d& conv, const at::Tensor& scale);

}  // namespace velumi::ml
