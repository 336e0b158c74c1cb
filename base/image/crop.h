#pragma once
// Cutting a rectangle out of an image in its own pixel format.

#include <cstdint>

#include "base/image/decoded_image.h"

namespace velumi::image {

// Columns x … x + width − 1 and rows y … y + height − 1, clipped to the
// image, copied into a new image of the same format. A rectangle that lies
// outside the image gives an image with no pixels (width or height 0).
DecodedImage crop_image(const DecodedImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height);

}  // namespace velumi::image
