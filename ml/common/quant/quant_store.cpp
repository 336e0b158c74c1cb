/*
 * Reads a GGUF file into a map of tensors and looks them up by dotted name. from_file does all the
 * reading and placing, and stops at the first failure. After that the map is const and shared by
 * each handle that push derives, so a lookup only joins the path with the name and searches.
 */
#include "ml/common/quant/quant_store.h"

#include <ATen/ATen.h>

#include "ml/common/device/torch_device.h"
#include "ml/common/engine_call.h"

namespace velumi::ml {

Result<QuantStore> QuantStore::open(const std::filesystem::path& path, const ComputeDevice& device) {
  auto file = VELUMI_TRY_VALUE(GgufFile::open(path));
  return from_file(file, device);
}

Result<QuantStore> QuantStore::from_file(const GgufFile& file, const ComputeDevice& device) {
  auto tensors = std::make_shared<TensorMap>();
  for (const GgufTensorInfo& info : file.tensors()) {
    // Raw blocks arrive as bytes whose dimensions are not those of the matrix, so the logical
    // shape is taken from info and stored beside them.
    auto stored = VELUMI_TRY_VALUE(info.type.plain ? file.fetch(info.name, nullptr) : file.raw_blocks(info.name));
    // On the CPU a tensor may stay a view of the private file mapping, which
    // it keeps alive; elsewhere it is uploaded.
    auto placed = VELUMI_TRY_VALUE(engine_call([&] { return stored.to(torch_device(device)); }));
    // emplace keeps the first entry if a name occurs twice.
    tensors->emplace(info.name, std::make_shared<const QuantTensor>(QuantTensor{info.type, info.shape, placed}));
  }
  return QuantStore(std::move(tensors), device);
}

QuantStore QuantStore::push(std::string_view component) const {
  // The copy shares the map and duplicates only the path, so the handle it came from can be pushed
  // again for sibling components.
  QuantStore deeper = *this;
  deeper.path_.emplace_back(component);
  return deeper;
}

QuantStore QuantStore::push(std::uint64_t index) const { return push(std::to_string(index)); }

std::string QuantStore::full_name(std::string_view name) const {
  // Without this case an empty path would give a leading dot, ".weight" for "weight".
  if (path_.empty()) return std::string(name);
  return fmt::format("{}.{}", fmt::join(path_, "."), name);
}

Result<SharedQuantTensor> QuantStore::get(std::string_view name, const Shape& expected) const {
  const std::string full = full_name(name);
  auto it = tensors_->find(full);
  if (it == tensors_->end()) return fail("cannot find tensor {}", full);
  if (it->second->shape != expected)
    return fail("shape mismatch for {}, got {}, expected {}", name, shape_text(it->second->shape), shape_text(expected));
  return it->second;
}

Result<SharedQuantTensor> QuantStore::get_unchecked(std::string_view name) const {
  auto it = tensors_->find(full_name(name));
  if (it == tensors_->end()) return fail("cannot find tensor {}", name);
  return it->second;
}

bool QuantStore::contains(std::string_view key) const { return tensors_->contains(key); }

}  // namespace velumi::ml
