#pragma once
// The error of the layered image file writer: one of a few kinds, each with
// the fields its message names.

#include <cstdint>
#include <expected>
#include <string>

namespace velumi::psd {

enum class PsdExportErrorKind : std::uint8_t {
  unsupported_dimensions,
  missing_base_image,
  invalid_layer_bounds,
  invalid_channel_encoding,
  invalid_descriptor,
  io,
  out_of_memory,
};

struct PsdExportError {
  PsdExportErrorKind kind = PsdExportErrorKind::io;
  std::string layer;        // invalid_layer_bounds, invalid_channel_encoding, out_of_memory
  std::int64_t width = 0;   // unsupported_dimensions, invalid_layer_bounds, out_of_memory
  std::int64_t height = 0;
  std::uint64_t row = 0;    // invalid_channel_encoding
  std::uint64_t length = 0;
  std::string detail;       // invalid_descriptor, io

  static PsdExportError unsupported_dimensions(std::uint32_t width, std::uint32_t height);
  static PsdExportError missing_base_image();
  static PsdExportError invalid_layer_bounds(std::string layer, std::int64_t width, std::int64_t height);
  static PsdExportError invalid_channel_encoding(std::string layer, std::uint64_t row, std::uint64_t length);
  static PsdExportError invalid_descriptor(std::string message);
  static PsdExportError io(std::string message);
  // A layer (or the file) whose buffers could not be allocated.
  static PsdExportError out_of_memory(std::string layer, std::int64_t width, std::int64_t height);

  std::string message() const;
};

template <class T>
using PsdResult = std::expected<T, PsdExportError>;

}  // namespace velumi::psd
