#pragma once
// A safetensors file, memory-mapped (or held in memory) and checked whole at
// open: see safetensors_header.h for what is refused. Tensors are views of the
// mapped bytes when their data is aligned for their element type, else copies.

#include <filesystem>
#include <map>
#include <vector>

#include "ml/common/weights/mapped_bytes.h"
#include "ml/common/weights/safetensors_header.h"
#include "ml/common/weights/weight_backend.h"

namespace velumi::ml {

class SafetensorsFile final : public WeightBackend {
 public:
  static Result<SafetensorsFile> open(const std::filesystem::path& path);
  // For callers that read the whole file into memory themselves.
  static Result<SafetensorsFile> from_bytes(std::vector<std::uint8_t> bytes);
  // Parsed in place over bytes that outlive it (see MappedBytes::borrow_static).
  static Result<SafetensorsFile> from_static_bytes(std::span<const std::uint8_t> bytes);

  const SafetensorsHeader& header() const { return header_; }
  const SafetensorsEntry* entry(std::string_view name) const;

  bool contains(std::string_view name) const override { return entry(name) != nullptr; }
  std::vector<std::string> names() const override;
  Result<at::Tensor> fetch(const std::string& name, const Shape* expected) const override;

 private:
  static Result<SafetensorsFile> from_mapped(MappedBytes bytes);

  MappedBytes bytes_;
  SafetensorsHeader header_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Several files of one model (a sharded checkpoint) read as one; a name
// found in several files is taken from the first.
class SafetensorsFiles final : public WeightBackend {
 public:
  static Result<SafetensorsFiles> open(const std::vector<std::filesystem::path>& paths);

  bool contains(std::string_view name) const override;
  std::vector<std::string> names() const override;
  Result<at::Tensor> fetch(const std::string& name, const Shape* expected) const override;

 private:
  std::vector<SafetensorsFile> files_;
};

}  // namespace velumi::ml
