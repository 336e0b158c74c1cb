/*
 * Answers questions about stored element types from one table, which is indexed by enumerator to
 * get a name or size and searched by name to parse one.
 */
#include "ml/common/weights/dtype.h"

#include <array>
#include <utility>

namespace velumi::ml {
namespace {

struct DTypeRow {
  DType dtype;
  std::string_view name;
  std::size_t size;
};

// Rows must follow the declaration order of DType, because row() uses the enumerator as an
// unchecked index: DType::f16 is 11, so F16 has to be the twelfth row. A new enumerator needs its
// row at the same position.
constexpr std::array<DTypeRow, 15> kDTypes{{
    {DType::boolean, "BOOL", 1},
    {DType::u8, "U8", 1},
    {DType::i8, "I8", 1},
    {DType::i16, "I16", 2},
    {DType::u16, "U16", 2},
    {DType::i32, "I32", 4},
    {DType::u32, "U32", 4},
    {DType::i64, "I64", 8},
    {DType::u64, "U64", 8},
    {DType::f8_e5m2, "F8_E5M2", 1},
    {DType::f8_e4m3, "F8_E4M3", 1},
    {DType::f16, "F16", 2},
    {DType::bf16, "BF16", 2},
    {DType::f32, "F32", 4},
    {DType::f64, "F64", 8},
}};

const DTypeRow& row(DType dtype) { return kDTypes[static_cast<std::size_t>(dtype)]; }

}  // namespace

std::string_view dtype_name(DType dtype) { return row(dtype).name; }

std::size_t dtype_size(DType dtype) { return row(dtype).size; }

std::optional<DType> parse_safetensors_dtype(std::string_view name) {
  for (const auto& r : kDTypes)
    if (r.name == name) return r.dtype;
  return std::nullopt;
}

bool is_float(DType dtype) {
  switch (dtype) {
    case DType::f8_e5m2:
    case DType::f8_e4m3:
    case DType::f16:
    case DType::bf16:
    case DType::f32:
    case DType::f64:
      return true;
    default:
      return false;
  }
}

}  // namespace velumi::ml
