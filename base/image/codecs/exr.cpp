#include "base/image/codecs/codecs.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <Iex.h>

#include "base/image/byte_order.h"

namespace velumi::image::codecs {
namespace {

// OpenEXR reads through this stream; reading past the end throws, as the
// library expects of a file that ends early.
class MemoryStream final : public Imf::IStream {
 public:
  explicit MemoryStream(Bytes bytes) : Imf::IStream("memory"), bytes_(bytes) {}

  bool read(char c[], int n) override {
    if (n < 0 || static_cast<std::uint64_t>(n) > bytes_.size() - at_) throw Iex::InputExc("OpenEXR data is truncated");
    std::memcpy(c, bytes_.data() + at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::uint64_t>(n);
    return at_ < bytes_.size();
  }
  std::uint64_t tellg() override { return at_; }
  void seekg(std::uint64_t pos) override { at_ = std::min<std::uint64_t>(pos, bytes_.size()); }

 private:
  Bytes bytes_;
  std::uint64_t at_ = 0;
};

// Rows converted per pass: the half-float staging buffer stays small.
constexpr int kRowsPerPass = 64;

}  // namespace

// Magic and version, then attributes (name, type, size, value) up to an
// empty name; a multi-part file has several such headers, then an empty
// one. The first data window gives the image's size. OpenEXR allocates what
// an attribute announces before it reads it, so every attribute must lie
// inside the file before the library sees it.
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
  for (bool part_read = true; part_read;) {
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
      if (!header && name == "dataWindow" && type == "box2i" && size == 16) {
        const auto x0 = static_cast<std::int32_t>(bytes::le32(&b[at])), y0 = static_cast<std::int32_t>(bytes::le32(&b[at + 4]));
        const auto x1 = static_cast<std::int32_t>(bytes::le32(&b[at + 8])), y1 = static_cast<std::int32_t>(bytes::le32(&b[at + 12]));
        const std::int64_t w = std::int64_t{x1} - x0 + 1, h = std::int64_t{y1} - y0 + 1;
        if (w <= 0 || h <= 0 || w > UINT32_MAX || h > UINT32_MAX)
          return fail("OpenEXR header is invalid: data window ({}, {})–({}, {})", x0, y0, x1, y1);
        // Decoded as RGBA in 32-bit floats.
        header = ImageHeader{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 16};
      }
      at += size;
    }
    if (!multipart) break;
  }
  if (!header) return fail("OpenEXR header is truncated: no data window");
  return *header;
}

Result<DecodedImage> decode_exr(Bytes bytes, std::uint64_t limit) {
  try {
    MemoryStream stream(bytes);
    // No worker threads: imports already decode one file per thread.
    Imf::RgbaInputFile file(stream, 0);
    const Imath::Box2i window = file.dataWindow();
    const auto width = static_cast<std::uint32_t>(std::int64_t{window.max.x} - window.min.x + 1);
    const auto height = static_cast<std::uint32_t>(std::int64_t{window.max.y} - window.min.y + 1);
    VELUMI_TRY(check_size("OpenEXR", width, height, 16, limit));

    DecodedImage image{width, height, {ColorLayout::rgba, ChannelType::f32}, {}};
    image.pixels.resize(image.row_bytes() * height);
    auto* out = reinterpret_cast<float*>(image.pixels.data());
    std::vector<Imf::Rgba> staging(std::size_t{width} * kRowsPerPass);
    for (std::int64_t y0 = window.min.y; y0 <= window.max.y; y0 += kRowsPerPass) {
      const std::int64_t y1 = std::min<std::int64_t>(y0 + kRowsPerPass - 1, window.max.y);
      const Imath::V2i origin(window.min.x, static_cast<int>(y0));
      file.setFrameBuffer(Imf::ComputeBasePointer(staging.data(), origin, width), 1, width);
      file.readPixels(static_cast<int>(y0), static_cast<int>(y1));
      const std::size_t count = static_cast<std::size_t>(y1 - y0 + 1) * width;
      float* dst = out + static_cast<std::size_t>(y0 - window.min.y) * width * 4;
      for (std::size_t i = 0; i < count; ++i) {
        dst[4 * i] = staging[i].r;
        dst[4 * i + 1] = staging[i].g;
        dst[4 * i + 2] = staging[i].b;
        dst[4 * i + 3] = staging[i].a;
      }
    }
    return image;
  } catch (const std::exception& e) {
    return fail("OpenEXR data is damaged: {}", e.what());
  }
}

}  // namespace velumi::image::codecs
