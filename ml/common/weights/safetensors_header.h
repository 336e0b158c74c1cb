#pragma once
// The header of a safetensors file: an 8-byte little-endian length, then a
// JSON object mapping each tensor name to {"dtype", "shape", "data_offsets"},
// plus an optional "__metadata__" object of texts. The parser is strict and
// checks every entry against the size of the file before any tensor is made:
// unknown element types, offsets that run backwards, past the end of the data
// or into another tensor, and byte counts that disagree with the shape are all
// refused.
//
// This file depends on neither libtorch nor std::expected so that the fuzz
// target (built with clang, whose libstdc++ support lacks std::expected) can
// link it alone; `SafetensorsFile` wraps it into a `Result`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ml/common/weights/dtype.h"

namespace velumi::ml {

struct SafetensorsEntry {
  std::string name;
  DType dtype = DType::f32;
  std::vector<std::int64_t> shape;
  // Byte range inside the data section (which starts after the header).
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct SafetensorsHeader {
  // Offset of the data section from the start of the file.
  std::uint64_t data_start = 0;
  // In the order the header lists them.
  std::vector<SafetensorsEntry> tensors;
  std::vector<std::pair<std::string, std::string>> metadata;
};

struct SafetensorsHeaderParse {
  std::optional<SafetensorsHeader> header;
  // Set when `header` is empty.
  std::string error;
};

// Headers larger than this are refused before anything is parsed.
inline constexpr std::uint64_t kMaxSafetensorsHeaderBytes = 100u * 1024u * 1024u;

// Parses the header at the start of `file` (the whole file's bytes; only the
// header is read, the rest counts for its size).
SafetensorsHeaderParse parse_safetensors_header(std::span<const std::uint8_t> file);

}  // namespace velumi::ml
