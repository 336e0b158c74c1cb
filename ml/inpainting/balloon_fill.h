#pragma once
// The fast path for plain speech balloons: masked lettering inside a balloon
// whose unmasked background is (nearly) one colour takes that colour, without
// a network. The inpainting runners call it on each crop first and send the
// network only what it leaves.

#include <cstdint>
#include <optional>
#include <span>

#include "base/image/decoded_image.h"

namespace velumi::ml::inpainting {

struct BalloonFillResult {
  image::DecodedImage image;  // RGB, the filled pixels recoloured
  image::DecodedImage mask;   // the input mask with the filled pixels cleared
  std::uint32_t filled_pixels = 0;
};

// The median of bytes as a real number (the mean of the two middle values
// for an even count); none for no values.
std::optional<double> median_u8(std::span<const std::uint8_t> values);

// Balloon by balloon (each label under a masked pixel, ascending): the
// balloon's unmasked pixels give per channel the median and the root mean
// square deviation from it; when the largest deviation is below 10 (below 7
// when the three deviations spread by more than 1) every masked pixel of the
// balloon takes the medians (truncated) and leaves the mask. Pixels of
// label 0 are never filled. Sizes that differ from the image's fill nothing.
BalloonFillResult balloon_fill_fast_path(const image::DecodedImage& rgb, const image::DecodedImage& mask,
                                         const image::DecodedImage& labels);

}  // namespace velumi::ml::inpainting
