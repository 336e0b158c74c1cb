#pragma once
// Keeping a page's transparency through inpainting: the alpha is set aside
// before the network runs on RGB and put back afterwards; masked pixels in
// mostly transparent surroundings take the alpha of those surroundings.

#include "base/image/decoded_image.h"

namespace velumi::ml::inpainting {

// The alpha values of an 8-bit RGBA image as an 8-bit grey image.
image::DecodedImage extract_alpha_channel(const image::DecodedImage& rgba);

// RGBA from the inpainted RGB and the saved alpha. The ring around the mask
// (the mask grown by 7 pixels, Chebyshev, minus the mask) decides: when its
// median alpha m (for an even count the two middle values' mean, rounded down) is below
// 128, every masked pixel gets alpha m; otherwise, or without a ring, the
// alpha stays as saved.
image::DecodedImage restore_alpha(const image::DecodedImage& rgb, const image::DecodedImage& alpha,
                                  const image::DecodedImage& mask);

}  // namespace velumi::ml::inpainting
