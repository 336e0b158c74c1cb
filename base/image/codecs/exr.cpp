/*
 * Decodes an OpenEXR image held in memory into RGBA pixels of 32-bit floats. The decoder wraps the
 * bytes in a stream, takes the size from the data window and checks it against the limit before
 * allocating. It then reads bands of rows into a reused half-float buffer and widens each band
 * into the output. Exceptions derived from std::exception, whether from the stream, the library or
 * an allocation, become a failed result here.
 */
#include "base/image/codecs/codecs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <Iex.h>


namespace velumi::image::codecs {
namespace {

// OpenEXR reads through this stream; reading past the end throws, as the
// library expects of a file that ends early.
class MemoryStream final : public Imf::IStream {
 public:
  explicit MemoryStream(Bytes bytes) : Imf::IStream("memory"), bytes_(bytes) {}

  bool read(char c[], int n) override {
    // Neither read nor seekg moves at_ past the end, so this subtraction cannot wrap.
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

Result<DecodedImage> decode_exr(Bytes bytes, std::uint64_t limit) {
  try {
    MemoryStream stream(bytes);
    // No worker threads: imports already decode one file per thread.
    Imf::RgbaInputFile file(stream, 0);
    const Imath::Box2i window = file.dataWindow();
    // Both corners of the window are inclusive and may be negative: x from -10 to 9 gives a width
    // of 20. The 64-bit step keeps the subtraction from overflowing int.
    const auto width = static_cast<std::uint32_t>(std::int64_t{window.max.x} - window.min.x + 1);
    const auto height = static_cast<std::uint32_t>(std::int64_t{window.max.y} - window.min.y + 1);
    VELUMI_TRY(check_size("OpenEXR", width, height, 16, limit));

    DecodedImage image{width, height, {ColorLayout::rgba, ChannelType::f32}, {}};
    image.pixels.resize(image.row_bytes() * height);
    auto* out = reinterpret_cast<float*>(image.pixels.data());
    std::vector<Imf::Rgba> staging(std::size_t{width} * kRowsPerPass);
    for (std::int64_t y0 = window.min.y; y0 <= window.max.y; y0 += kRowsPerPass) {
      // The last band may be shorter: 100 rows starting at 0 are read as 0–63 and 64–99.
      const std::int64_t y1 = std::min<std::int64_t>(y0 + kRowsPerPass - 1, window.max.y);
      const Imath::V2i origin(window.min.x, static_cast<int>(y0));
      // OpenEXR addresses pixels by their window coordinates, so the base pointer is shifted to
      // make (min.x, y0) land on staging[0]. It depends on y0 and must be set again for each band.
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
