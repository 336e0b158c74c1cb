#pragma once
// A text crop as the font classifier takes it: stretched to S × S with the
// Catmull-Rom filter (no padding, no cut), 8-bit RGB (alpha dropped, grey
// repeated), channels first, scaled to 0…1 with nothing subtracted.

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "base/image/decoded_image.h"

namespace velumi::ml::font_detector {

// (3, side, side) 32-bit floats on the CPU. The crop must hold pixels.
Result<at::Tensor> preprocess_font_crop(std::uint32_t side, const image::DecodedImage& crop);

}  // namespace velumi::ml::font_detector
