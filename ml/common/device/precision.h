#pragma once
// The one element type in which a model's weights are held and computed,
// chosen from its device: BF16 on a CUDA device unless the ZLUDA layer is
// active, F32 everywhere else.

#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"

namespace velumi::ml {

// Reads the process's ZLUDA-active flag for CUDA devices only.
DType model_dtype_for_device(const ComputeDevice& device);
// The same rule with the flag given.
DType model_dtype_for_device(const ComputeDevice& device, bool zluda_active);

}  // namespace velumi::ml
