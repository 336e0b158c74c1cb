#pragma once
// What a weight file reader gives the weight store: tensors by full name, on
// the CPU, in their stored element type. Readers: `SafetensorsFile`,
// `GgufFile`, the list of several safetensors files, and the recording
// backend of ml/common/testing.
//
// Readers are shared by every handle of a model and may be read from several
// threads at once: `fetch` is const and thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

// Declared only: the tensor headers stay out of the files that include this one.
namespace at {
class Tensor;
}  // namespace at

namespace velumi::ml {

using Shape = std::vector<std::int64_t>;

class WeightBackend {
 public:
  virtual ~WeightBackend() = default;

  virtual bool contains(std::string_view name) const = 0;
  // Every tensor name, in file order.
  virtual std::vector<std::string> names() const = 0;
  // The tensor stored under `name`. When `expected` is given, the stored
  // shape is checked against it before any tensor is made.
  virtual Result<at::Tensor> fetch(const std::string& name, const Shape* expected) const = 0;
};

// "[3, 64, 1, 1]"
std::string shape_text(std::span<const std::int64_t> shape);

// The store's errors, shared by every reader.
Error missing_tensor_error(std::string_view name);
Error shape_mismatch_error(std::string_view name, std::span<const std::int64_t> expected,
                           std::span<const std::int64_t> actual);

}  // namespace velumi::ml
