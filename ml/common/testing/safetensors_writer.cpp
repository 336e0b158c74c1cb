/*
 * Builds a safetensors image in memory: eight length bytes, a JSON header, then the raw tensor
 * bytes. The header is computed from the layouts alone, so encode_safetensors has to append the
 * data in the same order for the offsets to hold. write_safetensors encodes the whole image before
 * it opens the path, and tensor_bytes makes the entries from live tensors.
 */
#include "ml/common/testing/safetensors_writer.h"

#include <cstring>
#include <fstream>
#include <numeric>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/device/torch_device.h"

namespace velumi::ml::testing {
namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Without the cast, bytes from 0x80 up could be negative and count as control characters; as
    // it is, UTF-8 text passes through unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::uint64_t byte_size(const TensorLayout& t) {
  // The product starts from the element size, so an empty shape counts as one element and a zero
  // dimension gives zero bytes. F32 with shape [2,3] takes 4 * 2 * 3 = 24 bytes.
  return std::accumulate(t.shape.begin(), t.shape.end(), std::uint64_t{dtype_size(t.dtype)},
                         [](std::uint64_t a, std::int64_t d) { return a * static_cast<std::uint64_t>(d); });
}

}  // namespace

std::vector<std::uint8_t> safetensors_header_bytes(const std::vector<TensorLayout>& tensors,
                                                   const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string json = "{";
  bool first = true;
  if (!metadata.empty()) {
    json += "\"__metadata__\":{";
    for (std::size_t i = 0; i < metadata.size(); ++i)
      json += fmt::format("{}{}:{}", i ? "," : "", json_string(metadata[i].first), json_string(metadata[i].second));
    json += "}";
    first = false;
  }
  // Offsets count from the end of the header, not from the start of the file: F32 tensors of
  // shapes [2,3] and [4] get [0,24] and [24,40].
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    std::uint64_t end = offset + byte_size(t);
    json += fmt::format("{}{}:{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", first ? "" : ",",
                        json_string(t.name), dtype_name(t.dtype), fmt::join(t.shape, ","), offset, end);
    first = false;
    offset = end;
  }
  json += "}";
  while ((8 + json.size()) % 8 != 0) json.push_back(' ');
  std::vector<std::uint8_t> bytes(8);
  // The length includes the padding but not its own eight bytes, and is stored lowest byte first
  // whatever the host's order: 304 is 0x130 and begins with 30 01.
  std::uint64_t length = json.size();
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
  bytes.insert(bytes.end(), json.begin(), json.end());
  return bytes;
}

std::vector<std::uint8_t> encode_safetensors(const std::vector<TensorBytes>& tensors,
                                             const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::vector<TensorLayout> layouts;
  for (const auto& t : tensors) layouts.push_back(t.layout);
  std::vector<std::uint8_t> bytes = safetensors_header_bytes(layouts, metadata);
  // Each data vector must have exactly the size its layout implies, since the offsets were
  // computed from the layout.
  for (const auto& t : tensors) bytes.insert(bytes.end(), t.data.begin(), t.data.end());
  return bytes;
}

Result<void> write_safetensors(const std::filesystem::path& path, const std::vector<TensorBytes>& tensors,
                               const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::vector<std::uint8_t> bytes = encode_safetensors(tensors, metadata);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below covers a failed open, a failed write and an
  // error that appears only at the flush.
  out.close();
  if (!out) return fail("failed to write `{}`", path.string());
  return {};
}

TensorBytes tensor_bytes(std::string name, const at::Tensor& tensor, DType dtype) {
  // contiguous() puts the elements in row-major order without gaps, so one memcpy is enough even
  // for a transposed or sliced view.
  at::Tensor converted = tensor.detach().to(at::kCPU, *to_scalar_type(dtype)).contiguous();
  TensorBytes out;
  out.layout = {std::move(name), dtype, converted.sizes().vec()};
  out.data.resize(static_cast<std::size_t>(converted.nbytes()));
  if (!out.data.empty()) std::memcpy(out.data.data(), converted.data_ptr(), out.data.size());
  return out;
}

}  // namespace velumi::ml::testing
