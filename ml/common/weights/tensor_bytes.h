#pragma once
// Makes a CPU tensor over bytes of a weight file: a view that keeps the bytes
// alive when the data is aligned for its element type, a copy otherwise.
// Shared by the file readers; the range must already be checked.

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "ml/common/weights/dtype.h"
#include "ml/common/weights/mapped_bytes.h"
#include "ml/common/weights/weight_backend.h"

namespace velumi::ml {

Result<at::Tensor> tensor_over_bytes(const MappedBytes& bytes, std::uint64_t offset, DType dtype, const Shape& shape,
                                     std::string_view name);

}  // namespace velumi::ml
