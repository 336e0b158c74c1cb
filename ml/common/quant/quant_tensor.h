#pragma once
// A tensor of a GGUF file kept in its stored encoding on the compute device:
// plain types (F32, F16, BF16, …) as a typed tensor of their shape,
// block-quantised types as their raw blocks, U8 [blocks, block bytes].

#include <cstdint>
#include <memory>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/gguf_file.h"

namespace velumi::ml {

struct QuantTensor {
  GgmlTypeInfo type;
  Shape shape;  // outermost first
  at::Tensor data;

  bool is_quantized() const { return !type.plain.has_value(); }
};

using SharedQuantTensor = std::shared_ptr<const QuantTensor>;

// The tensor expanded to F32 on `device`: plain types converted, block types
// decoded (those that ml/common/quant can decode; others fail).
Result<at::Tensor> expand_to_f32(const QuantTensor& tensor, const ComputeDevice& device);

}  // namespace velumi::ml
