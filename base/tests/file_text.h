#pragma once
// Text as bytes and a file's content as text, for tests of the file writers.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/fs/read_file.h"

namespace velumi {

inline std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// The file's bytes, or "<error>" when it cannot be read.
inline std::string content_of(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return "<" + bytes.error().to_string() + ">";
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace velumi
