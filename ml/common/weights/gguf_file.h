#pragma once
// A GGUF file (versions 1 to 3), memory-mapped: its metadata, its tensor
// table, and its tensors. Plain tensors (F32, F16, BF16, F64, I8–I64) are read
// like safetensors tensors; quantised ones are handed out as raw blocks
// (`raw_blocks`) for ml/common/quant to decode. Every count,
// length and offset is checked against the file before it is used, and what
// the reader keeps stays within a few times the file's metadata bytes; running
// out of memory all the same is the reader's error, not an exception.
//
// GGUF lists dimensions innermost first; `GgufTensorInfo::shape` is the
// tensor engine's order (outermost first).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ml/common/weights/dtype.h"
#include "ml/common/weights/mapped_bytes.h"
#include "ml/common/weights/weight_backend.h"

namespace velumi::ml {

struct GgmlTypeInfo {
  std::uint32_t id;
  std::string_view name;  // "F32", "Q4_K", …
  std::uint64_t block_elements;
  std::uint64_t block_bytes;
  // Set for unquantised types.
  std::optional<DType> plain;
};

std::optional<GgmlTypeInfo> ggml_type_info(std::uint32_t id);

enum class GgufValueType : std::uint32_t {
  u8 = 0, i8 = 1, u16 = 2, i16 = 3, u32 = 4, i32 = 5, f32 = 6, boolean = 7,
  string = 8, array = 9, u64 = 10, i64 = 11, f64 = 12,
};

struct GgufValue;

// A metadata array, kept about as compact as in the file (model files carry
// arrays of a hundred thousand entries and more: vocabularies, merge rules):
// numbers and booleans as their little-endian bytes, strings as one text
// with the end of each, nested arrays as arrays.
struct GgufArray {
  struct Texts {
    std::string bytes;
    std::vector<std::size_t> ends;
  };

  GgufValueType element_type = GgufValueType::u8;
  std::variant<std::vector<std::uint8_t>, Texts, std::vector<GgufArray>> elements;

  std::size_t size() const;
  // Element `i` (below `size()`) as a value; a nested array is copied.
  GgufValue operator[](std::size_t i) const;
};

struct GgufValue {
  GgufValueType type = GgufValueType::u8;
  // Unsigned integers as u64, signed as i64, floats as double; an array is
  // shared by the copies of its value.
  std::variant<std::uint64_t, std::int64_t, double, bool, std::string, std::shared_ptr<const GgufArray>> value;

  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  const std::string* as_string() const;
  const GgufArray* as_array() const;
};

struct GgufTensorInfo {
  std::string name;
  Shape shape;
  GgmlTypeInfo type;
  // From the start of the data section.
  std::uint64_t offset = 0;
  std::uint64_t byte_size = 0;
};

class GgufFile final : public WeightBackend {
 public:
  static Result<GgufFile> open(const std::filesystem::path& path);
  static Result<GgufFile> from_bytes(std::vector<std::uint8_t> bytes);

  std::uint32_t version() const { return version_; }
  std::uint64_t alignment() const { return alignment_; }
  // In file order.
  const std::vector<std::pair<std::string, GgufValue>>& metadata() const { return metadata_; }
  const GgufValue* find_metadata(std::string_view key) const;
  const std::vector<GgufTensorInfo>& tensors() const { return tensors_; }
  const GgufTensorInfo* tensor_info(std::string_view name) const;

  // The bytes of a tensor as U8 [blocks, block bytes], whatever its type.
  Result<at::Tensor> raw_blocks(std::string_view name) const;

  bool contains(std::string_view name) const override { return tensor_info(name) != nullptr; }
  std::vector<std::string> names() const override;
  // Plain tensors only; a quantised tensor is refused after its shape check.
  Result<at::Tensor> fetch(const std::string& name, const Shape* expected) const override;

 private:
  static Result<GgufFile> parse(MappedBytes bytes);

  MappedBytes bytes_;
  std::uint32_t version_ = 0;
  std::uint64_t alignment_ = 32;
  std::uint64_t data_start_ = 0;
  std::vector<std::pair<std::string, GgufValue>> metadata_;
  std::vector<GgufTensorInfo> tensors_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

}  // namespace velumi::ml
