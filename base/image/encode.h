#pragma once
// Encoding decoded images into files: PNG and lossless WebP keep every pixel
// (thumbnails, masks, exported layers); JPEG is for lossy exports. Grey
// images stay grey in PNG and are expanded to RGB for WebP and JPEG.

#include <cstdint>
#include <vector>

#include "base/error/error.h"
#include "base/image/decoded_image.h"

namespace velumi::image {

// A PNG of the image. 8-bit and 16-bit channels are written as they are;
// float channels are refused.
Result<std::vector<std::uint8_t>> encode_png(const DecodedImage& image);

// A lossless (VP8L) WebP of the image with the encoder's default settings.
// Only 8-bit channels; grey is expanded to RGB, grey with alpha to RGBA.
Result<std::vector<std::uint8_t>> encode_webp_lossless(const DecodedImage& image);

// A baseline JPEG at `quality` (1 to 100). Only 8-bit channels; alpha is
// dropped.
Result<std::vector<std::uint8_t>> encode_jpeg(const DecodedImage& image, int quality = 90);

}  // namespace velumi::image
