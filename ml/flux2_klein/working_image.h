#pragma once
// The image side of one generative inpainting run, without tensors: the
// working image within the pixel budget, the grown working mask, the way
// back to the source size, and the blend of a generated image into the page
// through the mask.

#include <cstdint>

#include "base/image/decoded_image.h"

namespace velumi::ml::flux2_klein {

struct WorkingImage {
  image::DecodedImage rgb;  // 8-bit RGB at the working size
  std::uint32_t width = 0, height = 0;  // multiples of 16, at least 16
  std::uint32_t source_width = 0, source_height = 0;
};

// 8-bit RGB, scaled (3-lobe Lanczos) to `working_image_size`.
WorkingImage prepare_working_image(const image::DecodedImage& image, std::uint32_t max_pixels);

// The mask as 8-bit luma at width × height (triangle filter), then, for
// `grow` > 0, 255 within Chebyshev distance `grow` of a non-zero pixel and 0
// elsewhere.
image::DecodedImage working_mask(const image::DecodedImage& mask, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t grow);

// `rgb` scaled (3-lobe Lanczos) to the source size, unless it has it.
image::DecodedImage restore_source_size(const image::DecodedImage& rgb, const WorkingImage& sizes);

// For every pixel of `mask` (8-bit luma, `generated`'s size) with value m > 0,
// the colour channels of `base` at (x0 + column, y0 + row) become
// round(generated · m/255 + base · (1 − m/255)), halves away from zero; the
// base's alpha stays. `base` and `generated` are 8-bit RGBA.
void blend_through_mask(image::DecodedImage& base, const image::DecodedImage& generated,
                        const image::DecodedImage& mask, std::uint32_t x0, std::uint32_t y0);

}  // namespace velumi::ml::flux2_klein
