#pragma once
// The weight store every network loads through: a cheap handle over a shared
// weight file reader that carries the element type, the device and a name
// prefix. Loaders take a handle by value and descend with `at`/`pp`:
//
//   Result<ConvBn> load_conv_bn(WeightStore weights, ...) {
//     auto conv = VELUMI_TRY_VALUE(load_conv2d_no_bias(..., weights.at("conv")));
//     auto bn = VELUMI_TRY_VALUE(load_batch_norm(co, 1e-5, weights.at("bn")));
//
// `get(name, shape)` joins the prefix and the name with ".", checks the stored
// shape, converts to the handle's element type and places the tensor on the
// handle's device. Errors: "cannot find tensor `…`", "shape mismatch for
// tensor `…`: expected [..], got [..]".

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/common/weights/weight_backend.h"

// Declared only: the tensor headers stay out of the files that include this one.
namespace at {
class Tensor;
}  // namespace at

namespace velumi::ml {

class WeightStore {
 public:
  WeightStore(std::shared_ptr<const WeightBackend> backend, DType dtype, ComputeDevice device);

  // One safetensors file, memory-mapped.
  static Result<WeightStore> open_safetensors(const std::filesystem::path& path, DType dtype, ComputeDevice device);
  // Several files of one model read as one.
  static Result<WeightStore> open_safetensors(const std::vector<std::filesystem::path>& paths, DType dtype,
                                              ComputeDevice device);
  // A safetensors file already read into memory.
  static Result<WeightStore> from_safetensors_bytes(std::vector<std::uint8_t> bytes, DType dtype, ComputeDevice device);
  // A GGUF file, memory-mapped; quantised tensors cannot be fetched through
  // the store yet (see GgufFile::raw_blocks).
  static Result<WeightStore> open_gguf(const std::filesystem::path& path, DType dtype, ComputeDevice device);

  // A handle one name component deeper.
  WeightStore pp(std::string_view component) const;
  WeightStore at(std::string_view component) const { return pp(component); }
  WeightStore with_dtype(DType dtype) const;

  // The tensor `name` under this prefix with exactly `shape`.
  Result<at::Tensor> get(std::string_view name, const Shape& shape) const;
  // The same without a shape check.
  Result<at::Tensor> get_unchecked(std::string_view name) const;
  bool contains(std::string_view name) const;

  // The prefix joined with `name`: "model.0.conv.weight".
  std::string full_name(std::string_view name) const;
  // The components joined with "." ("" at the root).
  std::string prefix() const;
  DType dtype() const { return dtype_; }
  const ComputeDevice& device() const { return device_; }
  const WeightBackend& backend() const { return *backend_; }

 private:
  Result<at::Tensor> place(const std::string& name, Result<at::Tensor> stored) const;

  std::shared_ptr<const WeightBackend> backend_;
  DType dtype_;
  ComputeDevice device_;
  std::vector<std::string> prefix_;
};

}  // namespace velumi::ml
