/*
 * Moves pictures and masks between the source size and the working size, and merges a generated
 * picture into a base. `prepare_working_image` records both sizes so that `restore_source_size`
 * can later scale back. Resizing is skipped wherever the size already fits, which leaves those
 * pixels unfiltered.
 */
#include "ml/flux2_klein/working_image.h"

#include <algorithm>
#include <cmath>

#include "base/image/resize.h"
#include "ml/flux2_klein/crop_geometry.h"
#include "ml/inpainting/inpaint_images.h"
#include "ml/inpainting/inpaint_mask.h"

namespace velumi::ml::flux2_klein {

WorkingImage prepare_working_image(const image::DecodedImage& image, std::uint32_t max_pixels) {
  const WorkingSize size = working_image_size(image.width, image.height, max_pixels);
  image::DecodedImage rgb = inpainting::rgb8_image(image);
  if (size.width != image.width || size.height != image.height)
    rgb = image::resize_image(rgb, size.width, size.height, image::ResizeFilter::lanczos3);
  return WorkingImage{std::move(rgb), size.width, size.height, image.width, image.height};
}

image::DecodedImage working_mask(const image::DecodedImage& mask, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t grow) {
  image::DecodedImage grey = inpainting::grey8_image(mask);
  if (grey.width != width || grey.height != height)
    grey = image::resize_image(grey, width, height, image::ResizeFilter::triangle);
  // Growing follows the resize, so `grow` counts working pixels, and even a faint grey edge left
  // by the filter spreads as 255. With 0, the grey edge values stay.
  if (grow == 0) return grey;
  return inpainting::dilate_square(grey, grow);
}

image::DecodedImage restore_source_size(const image::DecodedImage& rgb, const WorkingImage& sizes) {
  if (rgb.width == sizes.source_width && rgb.height == sizes.source_height) return rgb;
  return image::resize_image(rgb, sizes.source_width, sizes.source_height, image::ResizeFilter::lanczos3);
}

void blend_through_mask(image::DecodedImage& base, const image::DecodedImage& generated,
                        const image::DecodedImage& mask, std::uint32_t x0, std::uint32_t y0) {
  // The bounds on `base` cut off the part of the mask that extends past its right or bottom edge.
  for (std::uint32_t row = 0; row < mask.height && y0 + row < base.height; ++row) {
    for (std::uint32_t col = 0; col < mask.width && x0 + col < base.width; ++col) {
      const std::uint8_t m = mask.pixels[std::size_t{row} * mask.width + col];
      if (m == 0) continue;
      // The mask value is a linear weight: m = 51 gives a = 0.2, so 200 over 100 becomes 40 + 80 =
      // 120.
      const double a = m / 255.0;
      std::uint8_t* out = &base.pixels[(std::size_t{y0 + row} * base.width + x0 + col) * 4];
      const std::uint8_t* in = &generated.pixels[(std::size_t{row} * generated.width + col) * 4];
      for (int c = 0; c < 3; ++c) {
        const double v = std::round(in[c] * a + out[c] * (1.0 - a));  // std::round: halves away from zero
        out[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
}

}  // namespace velumi::ml::flux2_klein
