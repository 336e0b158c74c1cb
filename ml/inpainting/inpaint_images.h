#pragma once
// The image pieces the inpainting code passes around, all in base/image's
// `DecodedImage`: RGB pages and crops (8-bit), 8-bit grey masks (non-zero =
// redraw) and bubble label images (0 = no balloon, one value per balloon).
// Conversions to those forms, and the cutting and pasting of rectangles.

#include <cstdint>

#include "base/image/decoded_image.h"
#include "ml/text_block/mask_rect.h"

namespace velumi::ml::inpainting {

// A half-open pixel rectangle: columns x0 … x1 − 1, rows y0 … y1 − 1. Serves
// for text-block rectangles, mask part boxes and crop windows alike.
using CropWindow = MaskRect;

// 8-bit grey: a grey image as it is (its alpha dropped), colour through the
// luma weights of base/image; 16-bit and float channels scaled to bytes.
image::DecodedImage grey8_image(const image::DecodedImage& image);
// 8-bit RGB: grey repeated, alpha dropped (not composited).
image::DecodedImage rgb8_image(const image::DecodedImage& image);
bool has_alpha(const image::PixelFormat& format);

// A grey or RGB image of `width` × `height` with every byte `value`.
image::DecodedImage filled_image(std::uint32_t width, std::uint32_t height, image::PixelFormat format,
                                 std::uint8_t value);

// The rectangle's pixels in a new image (clipped to the image).
image::DecodedImage cut_window(const image::DecodedImage& image, const CropWindow& window);

bool window_empty(const CropWindow& window);

// Whether any byte of an 8-bit grey image is non-zero.
bool any_set(const image::DecodedImage& mask);

}  // namespace velumi::ml::inpainting
