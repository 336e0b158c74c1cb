/*
 * Translates device and element types into the tensor engine's own, with no shared state.
 */
#include "ml/common/device/torch_device.h"

namespace velumi::ml {

c10::Device torch_device(const ComputeDevice& device) {
  // Must come before the CUDA return: a simulated cuda:0 answers true to is_cuda() yet has to get
  // the CPU.
  if (device.tensors_on_host()) return c10::Device(c10::kCPU);
  return c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(device.ordinal()));
}

std::optional<c10::ScalarType> to_scalar_type(DType dtype) {
  switch (dtype) {
    case DType::boolean: return c10::kBool;
    case DType::u8: return c10::kByte;
    case DType::i8: return c10::kChar;
    case DType::i16: return c10::kShort;
    case DType::i32: return c10::kInt;
    case DType::i64: return c10::kLong;
    case DType::f16: return c10::kHalf;
    case DType::bf16: return c10::kBFloat16;
    case DType::f32: return c10::kFloat;
    case DType::f64: return c10::kDouble;
    case DType::u16:
    case DType::u32:
    case DType::u64:
    case DType::f8_e5m2:
    case DType::f8_e4m3:
      return std::nullopt;
  }
  // Reached only by a value that is none of the cases listed above.
  return std::nullopt;
}

}  // namespace velumi::ml
