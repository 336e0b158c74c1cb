#pragma once
// Writes safetensors files: for the test tooling, the benchmark and any tool
// that needs weights on disk. Tensors are laid out one after another in the
// order given, and the header is padded with spaces to a multiple of 8 bytes
// so that the data of 8-byte-aligned sizes stays aligned.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "ml/common/weights/dtype.h"
#include "ml/common/weights/weight_backend.h"

// Declared only: the tensor headers stay out of the files that include this one.
namespace at {
class Tensor;
}  // namespace at

namespace velumi::ml::testing {

struct TensorLayout {
  std::string name;
  DType dtype = DType::f32;
  Shape shape;
};

struct TensorBytes {
  TensorLayout layout;
  std::vector<std::uint8_t> data;  // little-endian, row-major
};

// The length field and the header for tensors stored in this order; the
// data must follow, each tensor's bytes in turn.
std::vector<std::uint8_t> safetensors_header_bytes(
    const std::vector<TensorLayout>& tensors,
    const std::vector<std::pair<std::string, std::string>>& metadata = {});

// A whole file in memory.
std::vector<std::uint8_t> encode_safetensors(const std::vector<TensorBytes>& tensors,
                                             const std::vector<std::pair<std::string, std::string>>& metadata = {});

Result<void> write_safetensors(const std::filesystem::path& path, const std::vector<TensorBytes>& tensors,
                               const std::vector<std::pair<std::string, std::string>>& metadata = {});

// The bytes of a tensor converted to `dtype` (F32, F16, BF16, or any type the
// tensor engine holds).
TensorBytes tensor_bytes(std::string name, const at::Tensor& tensor, DType dtype = DType::f32);

}  // namespace velumi::ml::testing
