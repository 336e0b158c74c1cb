/*
 * Pixel work on interleaved 8-bit images held in one byte vector, with no padding between rows.
 * Results start as a zeroed image of the final size and are then filled through the offsets that
 * Image computes. The pixel vector's length must match width, height and format, as it is not
 * checked.
 */
#include "ml/image/image.h"

#include <algorithm>
#include <cmath>

namespace velumi::ml {

std::size_t channel_count(PixelFormat format) {
  switch (format) {
    case PixelFormat::gray8: return 1;
    case PixelFormat::gray_alpha8: return 2;
    case PixelFormat::rgb8: return 3;
    case PixelFormat::rgba8: return 4;
  }
  return 4;
}

Image Image::zeros(std::uint32_t width, std::uint32_t height, PixelFormat format) {
  Image image{width, height, format, {}};
  // Widening the first factor makes the whole product std::size_t, so large sizes do not wrap at
  // 32 bits.
  image.pixels.assign(static_cast<std::size_t>(width) * height * channel_count(format), 0);
  return image;
}

Image to_rgb8(const Image& image) {
  if (image.format == PixelFormat::rgb8) return image;
  Image rgb = Image::zeros(image.width, image.height, PixelFormat::rgb8);
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  const std::size_t step = image.channels();
  const std::uint8_t* in = image.pixels.data();
  std::uint8_t* out = rgb.pixels.data();
  const bool gray = image.format == PixelFormat::gray8 || image.format == PixelFormat::gray_alpha8;
  for (std::size_t i = 0; i < count; ++i, in += step, out += 3) {
    out[0] = in[0];
    out[1] = gray ? in[0] : in[1];
    out[2] = gray ? in[0] : in[2];
  }
  return rgb;
}

// The result refers to one of the two arguments, so both must outlive its use. When no conversion
// is needed, `converted` keeps its old content.
const Image& as_rgb8(const Image& image, Image& converted) {
  if (image.format == PixelFormat::rgb8) return image;
  converted = to_rgb8(image);
  return converted;
}

Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t x0 = std::min(x, image.width);
  const std::uint32_t y0 = std::min(y, image.height);
  // x0 is clamped first, so the unsigned subtraction cannot wrap. In an image 100 wide, x = 90 and
  // width = 20 give w = 10.
  const std::uint32_t w = std::min<std::uint64_t>(width, image.width - x0);
  const std::uint32_t h = std::min<std::uint64_t>(height, image.height - y0);
  Image out = Image::zeros(w, h, image.format);
  // A crop that lost one side loses both, so empty crops of one format compare equal.
  if (w == 0 || h == 0) {
    out.width = out.height = 0;
    out.pixels.clear();
    return out;
  }
  for (std::uint32_t row = 0; row < h; ++row)
    std::copy_n(image.pixel(x0, y0 + row), out.row_bytes(), out.pixel(0, row));
  return out;
}

Image resize_nearest(const Image& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == width && image.height == height) return image;
  Image out = Image::zeros(width, height, image.format);
  // Zero sizes must not reach the index tables, where source - 1 would wrap.
  if (image.empty() || width == 0 || height == 0) return out;
  const std::vector<std::uint32_t> columns = nearest_source_indices(image.width, width);
  const std::vector<std::uint32_t> rows = nearest_source_indices(image.height, height);
  const std::size_t step = image.channels();
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* out_pixel = out.pixel(0, y);
    for (std::uint32_t x = 0; x < width; ++x, out_pixel += step)
      std::copy_n(image.pixel(columns[x], rows[y]), step, out_pixel);
  }
  return out;
}

std::vector<std::uint32_t> nearest_source_indices(std::uint32_t source, std::uint32_t target) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  std::vector<std::uint32_t> indices(target);
  // From 5 pixels to 2 the ratio is 2.5: index 0 gives 1.25, so 1, and index 1 gives 3.75, so 3.
  // The minimum catches a product that rounds up to `source`.
  for (std::uint32_t i = 0; i < target; ++i)
    indices[i] = std::min(static_cast<std::uint32_t>(std::floor((static_cast<float>(i) + 0.5f) * ratio)), source - 1);
  return indices;
}

}  // namespace velumi::ml
