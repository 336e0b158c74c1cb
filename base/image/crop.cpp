#include "base/image/crop.h"

#include <algorithm>
#include <cstring>

namespace velumi::image {

DecodedImage crop_image(const DecodedImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height) {
  const std::uint32_t x0 = std::min(x, image.width), y0 = std::min(y, image.height);
  const std::uint32_t w = std::min(width, image.width - x0), h = std::min(height, image.height - y0);
  DecodedImage out{w, h, image.format, {}};
  out.pixels.resize(out.row_bytes() * h);
  // A rectangle at or past the right edge still has rows, of no bytes:
  // nothing to copy (and no buffer to copy into).
  if (out.pixels.empty()) return out;
  const std::size_t offset = std::size_t{x0} * image.format.bytes_per_pixel();
  for (std::uint32_t row = 0; row < h; ++row)
    std::memcpy(out.pixels.data() + row * out.row_bytes(), image.pixels.data() + (y0 + row) * image.row_bytes() + offset,
                out.row_bytes());
  return out;
}

}  // namespace velumi::image
