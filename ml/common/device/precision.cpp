/*
 * Gives BF16 to CUDA devices, simulated ones included, unless ZLUDA is active; the one-argument
 * form returns early elsewhere, leaving the flag unread.
 */
#include "ml/common/device/precision.h"

#include "runtime/zluda/zluda_active.h"

namespace velumi::ml {

DType model_dtype_for_device(const ComputeDevice& device, bool zluda_active) {
  if (!device.is_cuda()) return DType::f32;
  return zluda_active ? DType::f32 : DType::bf16;
}

DType model_dtype_for_device(const ComputeDevice& device) {
  if (!device.is_cuda()) return DType::f32;
  return model_dtype_for_device(device, runtime::zluda::is_active());
}

}  // namespace velumi::ml
