#pragma once
// Bridges from our device and element types to the tensor engine's. Light
// headers only: other components never include this file.

#include <optional>

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"

namespace velumi::ml {

// Where tensors for `device` live: the CPU for a simulated CUDA device.
c10::Device torch_device(const ComputeDevice& device);

// The tensor engine's type for a stored element type; none for the types it
// lacks (unsigned 16/32/64-bit, 8-bit floats).
std::optional<c10::ScalarType> to_scalar_type(DType dtype);

}  // namespace velumi::ml
