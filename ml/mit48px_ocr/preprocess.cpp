/*
 * Scales line images to strips of equal height and packs them into one padded float array. The
 * width of each prepared strip is kept beside the array, because the network's padding mask is
 * computed from these widths and not from the padded one. Values are stored with the channels
 * last, whereas the network takes them before height and width.
 */
#include "ml/mit48px_ocr/preprocess.h"

#include <algorithm>
#include <cmath>

#include "base/image/resize.h"

namespace velumi::ml::mit48px_ocr {

std::uint32_t scaled_strip_width(std::uint32_t width, std::uint32_t height, std::uint32_t text_height,
                                 std::uint32_t max_width) {
  // A 200 × 50 line at text height 48 gives 192. A height of 0 counts as 1 to avoid dividing by
  // zero.
  const float scaled = static_cast<float>(width) / static_cast<float>(std::max<std::uint32_t>(height, 1)) *
                       static_cast<float>(text_height);
  const float rounded = std::round(scaled);
  if (!(rounded >= 1.0f)) return 1;
  // Compared as floats before the cast, so a value beyond the integer range is never converted.
  // Lines over the limit are squeezed horizontally, not cut.
  if (rounded >= static_cast<float>(max_width)) return std::max<std::uint32_t>(max_width, 1);
  return static_cast<std::uint32_t>(rounded);
}

Image prepare_strip(const Image& line, std::uint32_t text_height, std::uint32_t max_width) {
  Image rgb = to_rgb8(line);
  const std::uint32_t width = scaled_strip_width(rgb.width, rgb.height, text_height, max_width);
  if (rgb.width == width && rgb.height == text_height) return rgb;
  // The pixels are moved out here, so rgb must not be returned after this point.
  image::DecodedImage source{rgb.width, rgb.height, image::kRgb8, std::move(rgb.pixels)};
  image::DecodedImage resized = image::resize_image(source, width, text_height, image::ResizeFilter::triangle);
  return Image{resized.width, resized.height, PixelFormat::rgb8, std::move(resized.pixels)};
}

StripBatch pack_strips(std::span<const Image> strips, std::uint32_t height) {
  StripBatch batch;
  batch.count = strips.size();
  batch.height = height;
  std::uint32_t widest = 1;
  for (const Image& strip : strips) {
    batch.widths.push_back(strip.width);
    widest = std::max(widest, strip.width);
  }
  // Strips 100 and 60 wide give a batch width of 107, leaving 47 padded columns for the second.
  batch.width = widest + kStripPadding;
  const std::size_t row = std::size_t{batch.width} * 3;
  // The fill equals a black pixel, 0 / 127.5 − 1, and the loop below overwrites only real content.
  batch.values.assign(batch.count * height * row, -1.0f);
  for (std::size_t n = 0; n < strips.size(); ++n) {
    const Image& strip = strips[n];
    // Extra rows of a taller strip are dropped; missing rows of a shorter one stay at −1.
    const std::uint32_t rows = std::min(strip.height, height);
    for (std::uint32_t y = 0; y < rows; ++y) {
      const std::uint8_t* source = strip.pixel(0, y);
      float* target = batch.values.data() + (n * height + y) * row;
      for (std::size_t i = 0; i < std::size_t{strip.width} * 3; ++i)
        target[i] = static_cast<float>(source[i]) / 127.5f - 1.0f;
    }
  }
  return batch;
}

}  // namespace velumi::ml::mit48px_ocr
