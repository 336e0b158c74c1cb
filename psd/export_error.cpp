/*
 * Builds error values through one factory per kind and turns them into text on request. Each
 * factory starts from `error_of`, which sets only the kind, and then fills just the fields that
 * this kind's text prints. `message()` switches on the kind and reads those same fields, so the
 * two sides must agree: a new kind needs a factory, a case in the switch and the field notes in
 * the header.
 */
#include "psd/export_error.h"

#include <fmt/format.h>

namespace velumi::psd {

namespace {

// Fields beyond the kind keep the struct's defaults: zero numbers and empty strings.
PsdExportError error_of(PsdExportErrorKind kind) {
  PsdExportError error;
  error.kind = kind;
  return error;
}

// An error about one layer (or the file) of `width` × `height` pixels.
PsdExportError sized_error_of(PsdExportErrorKind kind, std::string layer, std::int64_t width, std::int64_t height) {
  auto error = error_of(kind);
  error.layer = std::move(layer);
  error.width = width;
  error.height = height;
  return error;
}

}  // namespace

// The u32 sides widen into the i64 fields without loss.
PsdExportError PsdExportError::unsupported_dimensions(std::uint32_t width, std::uint32_t height) {
  auto error = error_of(PsdExportErrorKind::unsupported_dimensions);
  error.width = width;
  error.height = height;
  return error;
}

PsdExportError PsdExportError::missing_base_image() { return error_of(PsdExportErrorKind::missing_base_image); }

PsdExportError PsdExportError::invalid_layer_bounds(std::string layer, std::int64_t width, std::int64_t height) {
  return sized_error_of(PsdExportErrorKind::invalid_layer_bounds, std::move(layer), width, height);
}

// `row` counts from 0, as both encoders pass it, and `length` is the packed size that went over
// the limit.
PsdExportError PsdExportError::invalid_channel_encoding(std::string layer, std::uint64_t row, std::uint64_t length) {
  auto error = error_of(PsdExportErrorKind::invalid_channel_encoding);
  error.layer = std::move(layer);
  error.row = row;
  error.length = length;
  return error;
}

PsdExportError PsdExportError::invalid_descriptor(std::string message) {
  auto error = error_of(PsdExportErrorKind::invalid_descriptor);
  error.detail = std::move(message);
  return error;
}

PsdExportError PsdExportError::io(std::string message) {
  auto error = error_of(PsdExportErrorKind::io);
  error.detail = std::move(message);
  return error;
}

PsdExportError PsdExportError::out_of_memory(std::string layer, std::int64_t width, std::int64_t height) {
  return sized_error_of(PsdExportErrorKind::out_of_memory, std::move(layer), width, height);
}

// The switch has no default label, so a compiler that checks enum switches can point out a kind
// without a text.
std::string PsdExportError::message() const {
  switch (kind) {
    case PsdExportErrorKind::unsupported_dimensions:
      return fmt::format("classic PSD only supports dimensions up to 30000x30000, got {}x{}", width, height);
    case PsdExportErrorKind::missing_base_image:
      return "document is missing base image data";
    case PsdExportErrorKind::invalid_layer_bounds:
      return fmt::format("invalid layer bounds for {}: {}x{}", layer, width, height);
    case PsdExportErrorKind::invalid_channel_encoding:
      return fmt::format("RLE row {} for {} exceeded PSD limits ({} bytes)", row, layer, length);
    case PsdExportErrorKind::invalid_descriptor:
      return fmt::format("invalid descriptor data: {}", detail);
    case PsdExportErrorKind::io:
      return fmt::format("I/O error: {}", detail);
    case PsdExportErrorKind::out_of_memory:
      return fmt::format("not enough memory for {} of {}x{} pixels", layer, width, height);
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return {};
}

}  // namespace velumi::psd
