#pragma once
// Page thumbnails: the page's source image scaled (never enlarged) so its
// longer side is at most 320 pixels, with the linear filter, as lossless
// WebP. The route keeps each one under the project's "cache/thumbs".

#include <cstdint>
#include <vector>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "base/image/resize.h"

namespace velumi::rpc {

inline constexpr std::uint32_t thumbnail_max_side = 320;

// The thumbnail's size for a `width` × `height` image (both at least 1):
// the scale 320 / longer side in 32-bit floats gives a box (sides rounded
// half away from zero, at least 1); the image is fitted inside that box
// keeping its aspect ratio, in double precision, rounded the same way.
// Images whose longer side is at most 320 keep their size.
image::ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// The lossless WebP thumbnail of `image` (any decoded format; converted to
// 8-bit RGBA, which the WebP encoder takes).
Result<std::vector<std::uint8_t>> make_thumbnail(const image::DecodedImage& image);

}  // namespace velumi::rpc
