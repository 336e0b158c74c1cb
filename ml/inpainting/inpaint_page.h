#pragma once
// The page-level steps every network inpainter shares around its strategy
// run: the size check and conversions before it, the alpha after it.
//
//   auto in = VELUMI_TRY_VALUE(prepare_inpaint_page(image, mask, bubbles));
//   auto rgb = VELUMI_TRY_VALUE(crop_strategy_per_contour(runner, in.rgb, in.mask, &in.labels, config));
//   return with_page_alpha(std::move(rgb), image, in.mask);

#include "base/error/error.h"
#include "base/image/decoded_image.h"

namespace velumi::ml::inpainting {

struct InpaintPage {
  image::DecodedImage rgb;     // the page as 8-bit RGB
  image::DecodedImage mask;    // 255 where the mask is 128 or more, else 0
  image::DecodedImage labels;  // the bubble labels as 8-bit grey
};

// Fails with "image/mask/bubble dimensions dismatch: image is (800, 1200),
// mask is (400, 600), bubble is (800, 1200)" when a size differs.
Result<InpaintPage> prepare_inpaint_page(const image::DecodedImage& image, const image::DecodedImage& mask,
                                         const image::DecodedImage& bubbles);

// The RGB result as it is for a page without alpha; otherwise RGBA with the
// page's alpha restored around `mask` (see `restore_alpha`).
image::DecodedImage with_page_alpha(image::DecodedImage rgb, const image::DecodedImage& page,
                                    const image::DecodedImage& mask);

}  // namespace velumi::ml::inpainting
