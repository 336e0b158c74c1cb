/*
 * Brings a page, its mask and its bubble labels into the form the network run works on, and
 * afterwards gives the result back the page's alpha.
 */
#include "ml/inpainting/inpaint_page.h"

#include "ml/inpainting/inpaint_alpha.h"
#include "ml/inpainting/inpaint_images.h"
#include "ml/inpainting/inpaint_mask.h"

namespace velumi::ml::inpainting {

Result<InpaintPage> prepare_inpaint_page(const image::DecodedImage& image, const image::DecodedImage& mask,
                                         const image::DecodedImage& bubbles) {
  auto same_size = [&](const image::DecodedImage& other) {
    return other.width == image.width && other.height == image.height;
  };
  // Sizes are settled before any conversion, because the later steps address all three images with
  // the same coordinates.
  if (!same_size(mask) || !same_size(bubbles))
    return fail("image/mask/bubble dimensions dismatch: image is ({}, {}), mask is ({}, {}), bubble is ({}, {})",
                image.width, image.height, mask.width, mask.height, bubbles.width, bubbles.height);
  return InpaintPage{.rgb = rgb8_image(image), .mask = binarize_mask(mask), .labels = grey8_image(bubbles)};
}

image::DecodedImage with_page_alpha(image::DecodedImage rgb, const image::DecodedImage& page,
                                    const image::DecodedImage& mask) {
  // An opaque page leaves here, before the cost of converting it to RGBA.
  if (!has_alpha(page.format)) return rgb;
  return restore_alpha(rgb, extract_alpha_channel(image::to_rgba8(page)), mask);
}

}  // namespace velumi::ml::inpainting
