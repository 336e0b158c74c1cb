#pragma once
// Channels-last on the CPU: the engine's CPU convolutions take and give maps
// in that layout without reordering copies, and element-wise steps,
// concatenations and nearest up-sampling keep it. A network that runs so
// stores its kernels in the same layout at load and makes its input (and any
// map it rebuilds by reshaping) channels-last; on other devices both stay
// in the default layout.

#include <ATen/core/Tensor.h>

#include "ml/common/layers/conv.h"
#include "ml/common/layers/conv_transpose.h"

namespace velumi::ml {

// The kernel stored channels-last when it lives on the CPU, and the
// convolution packed there for oneDNN with its activation
// (`OnednnConvolution`): set the activation first.
Conv2d kernel_channels_last_on_cpu(Conv2d conv);
// The same for the phase convolutions of a transposed convolution.
ConvTranspose2d kernel_channels_last_on_cpu(ConvTranspose2d conv);

// A contiguous copy of the map (none when it already is), channels-last on
// the CPU.
at::Tensor map_channels_last_on_cpu(const at::Tensor& x);

}  // namespace velumi::ml
