#pragma once
// Element types of stored weight tensors, as the safetensors and GGUF files
// name them, independent of the tensor engine so that file parsers (and the
// fuzz target built without libtorch) can use them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velumi::ml {

enum class DType : std::uint8_t {
  boolean,
  u8,
  i8,
  i16,
  u16,
  i32,
  u32,
  i64,
  u64,
  f8_e5m2,
  f8_e4m3,
  f16,
  bf16,
  f32,
  f64,
};

// The safetensors spelling: "F32", "BF16", "BOOL", …
std::string_view dtype_name(DType dtype);
std::optional<DType> parse_safetensors_dtype(std::string_view name);
// Bytes per element.
std::size_t dtype_size(DType dtype);
bool is_float(DType dtype);

}  // namespace velumi::ml
