/*
 * Gives networks access to the tensors of a shared reader by prefixed name. The open functions
 * build a reader, move it into shared ownership and wrap it in a root handle. `pp` and
 * `with_dtype` copy a handle, so the copies share the reader and differ only in prefix or element
 * type. `get` and `get_unchecked` fetch by full name and pass the outcome to `place`, which
 * converts and moves the tensor.
 */
#include "ml/common/weights/weight_store.h"

#include <ATen/ATen.h>

#include "ml/common/device/torch_device.h"
#include "ml/common/weights/gguf_file.h"
#include "ml/common/weights/safetensors_file.h"

namespace velumi::ml {

// `backend` must not be null: lookups dereference it without a check.
WeightStore::WeightStore(std::shared_ptr<const WeightBackend> backend, DType dtype, ComputeDevice device)
    : backend_(std::move(backend)), dtype_(dtype), device_(device) {}

Result<WeightStore> WeightStore::open_safetensors(const std::filesystem::path& path, DType dtype,
                                                  ComputeDevice device) {
  auto file = VELUMI_TRY_VALUE(SafetensorsFile::open(path));
  return WeightStore(std::make_shared<SafetensorsFile>(std::move(file)), dtype, device);
}

Result<WeightStore> WeightStore::open_safetensors(const std::vector<std::filesystem::path>& paths, DType dtype,
                                                  ComputeDevice device) {
  auto files = VELUMI_TRY_VALUE(SafetensorsFiles::open(paths));
  return WeightStore(std::make_shared<SafetensorsFiles>(std::move(files)), dtype, device);
}

Result<WeightStore> WeightStore::from_safetensors_bytes(std::vector<std::uint8_t> bytes, DType dtype,
                                                        ComputeDevice device) {
  auto file = VELUMI_TRY_VALUE(SafetensorsFile::from_bytes(std::move(bytes)));
  return WeightStore(std::make_shared<SafetensorsFile>(std::move(file)), dtype, device);
}

Result<WeightStore> WeightStore::open_gguf(const std::filesystem::path& path, DType dtype, ComputeDevice device) {
  auto file = VELUMI_TRY_VALUE(GgufFile::open(path));
  return WeightStore(std::make_shared<GgufFile>(std::move(file)), dtype, device);
}

// The component is not split, so `pp("model.0")` and `pp("model").pp("0")` lead to the same full
// names.
WeightStore WeightStore::pp(std::string_view component) const {
  WeightStore deeper = *this;
  deeper.prefix_.emplace_back(component);
  return deeper;
}

WeightStore WeightStore::with_dtype(DType dtype) const {
  WeightStore other = *this;
  other.dtype_ = dtype;
  return other;
}

std::string WeightStore::prefix() const { return fmt::format("{}", fmt::join(prefix_, ".")); }

std::string WeightStore::full_name(std::string_view name) const {
  // Without this case a root name would gain a leading dot, as in `.weight`.
  if (prefix_.empty()) return std::string(name);
  return fmt::format("{}.{}", fmt::join(prefix_, "."), name);
}

bool WeightStore::contains(std::string_view name) const { return backend_->contains(full_name(name)); }

Result<at::Tensor> WeightStore::get(std::string_view name, const Shape& shape) const {
  std::string full = full_name(name);
  return place(full, backend_->fetch(full, &shape));
}

Result<at::Tensor> WeightStore::get_unchecked(std::string_view name) const {
  std::string full = full_name(name);
  return place(full, backend_->fetch(full, nullptr));
}

// Takes the whole fetch result so that a failed fetch passes through with its own error.
Result<at::Tensor> WeightStore::place(const std::string& name, Result<at::Tensor> stored) const {
  if (!stored) return stored;
  auto target = to_scalar_type(dtype_);
  if (!target) return fail("cannot convert tensor `{}` to {}", name, dtype_name(dtype_));
  try {
    at::Tensor tensor = std::move(*stored);
    // `to` returns the same tensor when type and device already match, so the result may still be
    // a view of the file's bytes.
    return tensor.to(torch_device(device_), *target);
  } catch (const std::exception& e) {
    return fail(Error::from_exception(e).context(fmt::format("failed to place tensor `{}` on {} as {}", name,
                                                             device_.to_string(), dtype_name(dtype_))));
  }
}

}  // namespace velumi::ml
