// The header of an OpenEXR file, read before OpenEXR sees the file: the
// image's size for the limit check, and proof that the library's own reading
// of the header stays inside the file. OpenEXR allocates what an attribute
// of a type it does not know (and a preview image) announces before reading
// it, and reads the values of the types it knows by their layout, not by
// the size written before them; so every attribute must lie inside the file
// and every known type's value must fill its size exactly, or the library
// would read on from a place this walk never looked at.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/image/byte_order.h"
#include "base/image/codecs/codecs.h"

namespace velumi::image::codecs {
namespace {

// The value sizes of the attribute types with a fixed layout.
struct FixedExrType {
  std::string_view name;
  std::uint32_t size;
};
constexpr std::array<FixedExrType, 24> kFixedExrTypes{{
    {"box2i", 16},    {"box2f", 16}, {"chromaticities", 32}, {"compression", 1}, {"deepImageState", 1},
    {"double", 8},    {"envmap", 1}, {"float", 4},           {"int", 4},         {"keycode", 28},
    {"lineOrder", 1}, {"m33f", 36},  {"m33d", 72},           {"m44f", 64},       {"m44d", 128},
    {"rational", 8},  {"tiledesc", 9}, {"timecode", 8},      {"v2i", 8},         {"v2f", 8},
    {"v2d", 16},      {"v3i", 12},   {"v3f", 12},            {"v3d", 24},
}};

// A channel list: per channel a name, its pixel type, linearity and
// sampling (16 bytes), then an empty name.
bool channel_list_fills(const std::uint8_t* value, std::uint32_t size) {
  std::uint32_t at = 0;
  for (;;) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(value + at, 0, size - at));
    if (end == nullptr) return false;
    const auto name_length = static_cast<std::uint32_t>(end - (value + at));
    at += name_length + 1;
    if (name_length == 0) return at == size;
    if (size - at < 16) return false;
    at += 16;
  }
}

// The bytes one pixel takes in the file's lines, all channels together:
// OpenEXR holds lines of them while it decodes, so a file of many channels
// costs more than its RGBA output.
std::uint64_t channel_list_bytes(const std::uint8_t* value, std::uint32_t size) {
  constexpr std::uint32_t kHalf = 1;
  std::uint64_t total = 0;
  for (std::uint32_t at = 0;;) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(value + at, 0, size - at));
    const auto name_length = static_cast<std::uint32_t>(end - (value + at));
    at += name_length + 1;
    if (name_length == 0) return total;
    total += bytes::le32(value + at) == kHalf ? 2 : 4;
    at += 16;
  }
}

// Whether OpenEXR reads exactly `size` bytes for a value of `type`.
bool value_fills_its_size(std::string_view type, const std::uint8_t* value, std::uint32_t size) {
  for (const FixedExrType& fixed : kFixedExrTypes)
    if (type == fixed.name) return size == fixed.size;
  if (type == "chlist") return channel_list_fills(value, size);
  if (type == "preview") {
    if (size < 8) return false;
    const std::uint64_t pixels = std::uint64_t{bytes::le32(value)} * bytes::le32(value + 4);
    return pixels <= (size - 8) / 4 && 8 + 4 * pixels == size;
  }
  return true;  // strings, vectors and unknown types: read by their size
}

}  // namespace

// Magic and version, then attributes (name, type, size, value) up to an
// empty name; a multi-part file has several such headers, then an empty
// one. The first part's data window gives the image's size, and its
// channel list the bytes a pixel takes while decoding: the last of each,
// since OpenEXR lets a repeated attribute replace the one before.
Result<ImageHeader> read_exr_header(Bytes b) {
  constexpr std::uint32_t kMultipart = 0x1000;
  const bool multipart = b.size() >= 8 && (bytes::le32(&b[4]) & kMultipart) != 0;
  std::size_t at = 8;
  auto read_string = [&](std::string_view& out) {
    if (at >= b.size()) return false;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(b.data() + at, 0, b.size() - at));
    if (end == nullptr) return false;
    out = std::string_view(reinterpret_cast<const char*>(b.data() + at), static_cast<std::size_t>(end - (b.data() + at)));
    at += out.size() + 1;
    return true;
  };
  std::optional<ImageHeader> header;
  // Decoded as RGBA in 32-bit floats, unless the file's lines are wider.
  std::uint64_t pixel_bytes = 16;
  for (bool part_read = true, first_part = true; part_read; first_part = false) {
    part_read = false;
    std::string_view name, type;
    while (read_string(name) && !name.empty()) {
      part_read = true;
      if (!read_string(type) || b.size() - at < 4) return fail("OpenEXR header is truncated: attribute `{}`", name);
      const std::uint32_t size = bytes::le32(&b[at]);
      at += 4;
      if (size > b.size() - at)
        return fail("OpenEXR header is truncated: attribute `{}` announces {} bytes, more than the file holds", name,
                    size);
      if (!value_fills_its_size(type, &b[at], size))
        return fail("OpenEXR header is invalid: attribute `{}` of type `{}` does not fill its {} bytes", name, type,
                    size);
      if (first_part && name == "dataWindow" && type == "box2i") {
        const auto x0 = static_cast<std::int32_t>(bytes::le32(&b[at])), y0 = static_cast<std::int32_t>(bytes::le32(&b[at + 4]));
        const auto x1 = static_cast<std::int32_t>(bytes::le32(&b[at + 8])), y1 = static_cast<std::int32_t>(bytes::le32(&b[at + 12]));
        const std::int64_t w = std::int64_t{x1} - x0 + 1, h = std::int64_t{y1} - y0 + 1;
        if (w <= 0 || h <= 0 || w > UINT32_MAX || h > UINT32_MAX)
          return fail("OpenEXR header is invalid: data window ({}, {})–({}, {})", x0, y0, x1, y1);
        header = ImageHeader{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 16};
      }
      if (first_part && name == "channels" && type == "chlist")
        pixel_bytes = std::max<std::uint64_t>(16, channel_list_bytes(&b[at], size));
      at += size;
    }
    if (!multipart) break;
  }
  if (!header) return fail("OpenEXR header is truncated: no data window");
  header->bytes_per_pixel = static_cast<unsigned>(std::min<std::uint64_t>(pixel_bytes, UINT32_MAX));
  return *header;
}

}  // namespace velumi::image::codecs
