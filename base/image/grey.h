#pragma once
// Grey conversion with the luma weights the recognisers were trained with
// (Rec. 709): grey = (2126·R + 7152·G + 722·B) / 10000.
//
// The result keeps the image's channel type and its alpha: 8-bit and 16-bit
// samples take the integer quotient (rounded down), float samples the
// quotient in 32-bit floats. Grey images come back as they are.

#include "base/image/decoded_image.h"

namespace velumi::image {

// RGB → grey, RGBA → grey with alpha (alpha copied unchanged).
DecodedImage to_grey(const DecodedImage& image);

}  // namespace velumi::image
