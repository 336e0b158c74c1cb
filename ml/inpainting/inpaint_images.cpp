/*
 * Brings images of differing layouts and channel types to packed 8-bit grey or RGB, and supplies
 * the small helpers for blank images, windows and mask tests that the mask building relies on.
 * Both conversions return a plain copy when the format already fits; otherwise they let base/image
 * convert where needed and then pick bytes out of each pixel.
 */
#include "ml/inpainting/inpaint_images.h"

#include <algorithm>

#include "base/image/crop.h"
#include "base/image/grey.h"

namespace velumi::ml::inpainting {

image::DecodedImage grey8_image(const image::DecodedImage& image) {
  using image::ColorLayout;
  if (image.format == image::kGrey8) return image;
  image::DecodedImage source = image;
  // Wider channel types become 8-bit RGBA first and so pass through the colour branch below, even
  // when they began as grey.
  if (source.format.channel != image::ChannelType::u8) source = image::to_rgba8(source);
  if (source.format.layout == ColorLayout::rgb || source.format.layout == ColorLayout::rgba)
    source = image::to_grey(source);
  // Grey, possibly with alpha: keep the first byte of every pixel.
  const unsigned step = source.format.bytes_per_pixel();
  image::DecodedImage out{source.width, source.height, image::kGrey8, {}};
  out.pixels.resize(std::size_t(source.width) * source.height);
  // `step` belongs to the converted source, not to the argument: for 8-bit grey with alpha it is
  // 2, so bytes 0, 2, 4 and so on are kept.
  for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = source.pixels[i * step];
  return out;
}

image::DecodedImage rgb8_image(const image::DecodedImage& image) {
  if (image.format == image::kRgb8) return image;
  const image::DecodedImage rgba = image::to_rgba8(image);
  image::DecodedImage out{rgba.width, rgba.height, image::kRgb8, {}};
  const std::size_t count = std::size_t(rgba.width) * rgba.height;
  out.pixels.resize(count * 3);
  for (std::size_t i = 0; i < count; ++i)
    std::copy_n(rgba.pixels.data() + i * 4, 3, out.pixels.data() + i * 3);
  return out;
}

bool has_alpha(const image::PixelFormat& format) {
  return format.layout == image::ColorLayout::grey_alpha || format.layout == image::ColorLayout::rgba;
}

image::DecodedImage filled_image(std::uint32_t width, std::uint32_t height, image::PixelFormat format,
                                 std::uint8_t value) {
  return image::DecodedImage{width, height, format,
                             std::vector<std::uint8_t>(std::size_t(width) * height * format.bytes_per_pixel(), value)};
}

image::DecodedImage cut_window(const image::DecodedImage& image, const CropWindow& window) {
  return image::crop_image(image, window.x0, window.y0, window.width(), window.height());
}

// A rectangle with reversed edges counts as empty too, not just one with equal edges.
bool window_empty(const CropWindow& window) { return window.x0 >= window.x1 || window.y0 >= window.y1; }

bool any_set(const image::DecodedImage& mask) {
  return std::ranges::any_of(mask.pixels, [](std::uint8_t v) { return v != 0; });
}

}  // namespace velumi::ml::inpainting
