// `inpaint_with_reference`: the crop around the mask (or the whole image
// when no smaller crop exists) goes through `denoise`, and the result is
// blended into the page through the mask on both paths, so every pixel the
// mask leaves at 0 comes back bit for bit.

#include "base/image/crop.h"
#include "ml/flux2_klein/crop_geometry.h"
#include "ml/flux2_klein/flux2_klein.h"
#include "ml/flux2_klein/working_image.h"
#include "ml/inpainting/inpaint_images.h"
#include "ml/support/log_span.h"

namespace velumi::ml::flux2_klein {
namespace {

image::DecodedImage in_result_layout(image::DecodedImage rgba, const image::PixelFormat& source) {
  return inpainting::has_alpha(source) ? rgba : inpainting::rgb8_image(rgba);
}

// Runs `denoise` on the rectangle and blends its result into `base`.
Result<void> redraw_window(const Flux2Klein& engine, image::DecodedImage& base, const image::DecodedImage& image,
                           const image::DecodedImage& mask, const CropBox& box, const image::DecodedImage* reference,
                           const Flux2InpaintOptions& options) {
  const std::uint32_t width = box.x1 - box.x0;
  const std::uint32_t height = box.y1 - box.y0;
  const bool whole = width == image.width && height == image.height;
  const image::DecodedImage crop = whole ? image : image::crop_image(image, box.x0, box.y0, width, height);
  const image::DecodedImage mask_crop = whole ? mask : image::crop_image(mask, box.x0, box.y0, width, height);
  const image::DecodedImage generated = VELUMI_TRY_VALUE(denoise(engine, crop, mask_crop, reference, options));
  if (generated.width != width || generated.height != height)
    return fail("generated crop dimensions mismatch: got {}, expected {}x{}",
                Dimensions{generated.width, generated.height}, width, height);
  blend_through_mask(base, image::to_rgba8(generated), inpainting::grey8_image(mask_crop), box.x0, box.y0);
  return {};
}

}  // namespace

Result<image::DecodedImage> inpaint_with_reference(const Flux2Klein& engine, const image::DecodedImage& image,
                                                   const image::DecodedImage& mask,
                                                   const image::DecodedImage* reference,
                                                   const Flux2InpaintOptions& options) {
  LogSpan span(kLogTarget, "inpaint_with_reference", {}, log::Level::info);
  if (image.width != mask.width || image.height != mask.height)
    return fail("image/mask dimensions mismatch: image is {}, mask is {}", Dimensions{image.width, image.height},
                Dimensions{mask.width, mask.height});
  if (options.strength <= 0) return image;

  const image::DecodedImage grey = inpainting::grey8_image(mask);
  const std::optional<MaskBounds> bounds = mask_bounds(grey.pixels, grey.width, grey.height);
  image::DecodedImage base = image::to_rgba8(image);
  // Blending through an all-zero mask keeps every pixel: nothing to generate.
  if (!bounds) return in_result_layout(std::move(base), image.format);
  const std::optional<CropBox> crop = inpaint_crop_box(*bounds, image.width, image.height, options.mask_grow);
  const CropBox window = crop.value_or(CropBox{0, 0, image.width, image.height});
  VELUMI_TRY(redraw_window(engine, base, image, mask, window, reference, options));
  return in_result_layout(std::move(base), image.format);
}

}  // namespace velumi::ml::flux2_klein
