#pragma once
// Which pixels an inpainter redraws. The detectors give a page's segment
// mask (pixels of lettering), its bubble label image and its text blocks;
// the masks built here grow the lettering outward by a radius that follows
// the size of the text, and keep the growth of lettering inside a balloon on
// that balloon's pixels.
//
//   image::DecodedImage mask = build_inpaint_mask(segment, bubbles, blocks);   // LaMa, AOT
//   image::DecodedImage wide = build_flux2_inpaint_mask(segment, bubbles, blocks);  // generative
//
// Every growth works on a cut-out around one block or one leftover part, so
// the cost follows the lettering, not the page. Results hold only 0 and 255,
// have the segment mask's size, and do not depend on the order of the blocks.

#include <cstdint>
#include <span>
#include <vector>

#include "base/image/decoded_image.h"
#include "ml/inpainting/inpaint_images.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml::inpainting {

// Any image to 8-bit grey, then 255 where the value is 128 or more, else 0.
image::DecodedImage binarize_mask(const image::DecodedImage& image);

// The network inpainters' mask: each block's lettering grown by
// round(0.16 × block size) within 2 … 8 pixels, leftover lettering by
// round(0.35 × its part's smaller side) within 2 … 6. A bubble image of
// another size than the segment mask leaves the binarised segment mask as it
// is.
image::DecodedImage build_inpaint_mask(const image::DecodedImage& segment, const image::DecodedImage& bubbles,
                                       std::span<const TextBlock> blocks);

// The generative inpainter's mask: for each block with lettering, the whole
// area of its dominant balloon inside the block's rectangle grown by
// round(0.22 × block size) within 3 … 12 (the whole grown rectangle outside
// balloons); leftover parts grown by 0.45 × size within 3 … 8, holes filled.
image::DecodedImage build_flux2_inpaint_mask(const image::DecodedImage& segment, const image::DecodedImage& bubbles,
                                             std::span<const TextBlock> blocks);

// One box per 8-connected part of the non-zero pixels, in the raster order
// of each part's first pixel (a part inside another's hole has its own box).
std::vector<CropWindow> mask_component_boxes(const image::DecodedImage& mask);

// ---- the steps of the builders ----

// v = round(factor × size) (halves away from zero; not a number gives 0),
// clamped to 0 … 255, then to [lower, upper].
std::uint32_t growth_radius(float size, float factor, std::uint32_t lower, std::uint32_t upper);

// The rectangle grown by r on every side, clamped to the image.
CropWindow grow_window(const CropWindow& rect, std::uint32_t r, std::uint32_t width, std::uint32_t height);

// 255 where a non-zero pixel of `mask` lies within Chebyshev distance r
// (a (2r + 1)² square), else 0; pixels outside the image do not count.
image::DecodedImage dilate_square(const image::DecodedImage& mask, std::uint32_t r);

// The bubble value under most of the mask's non-zero pixels inside `rect`
// (pixels without a balloon not counted); the larger value on a tie; 0 when
// nothing was counted.
std::uint8_t dominant_bubble_label(const image::DecodedImage& mask, const image::DecodedImage& bubbles,
                                   const CropWindow& rect);

// Writes 255 into `out` (and `coverage`, when given) for every non-zero pixel
// of `grown` placed at (origin_x, origin_y) that lies inside `clip` and, when
// `label` is not 0, on that balloon.
void paint_grown_mask(image::DecodedImage& out, const image::DecodedImage& grown, const image::DecodedImage& bubbles,
                      std::uint32_t origin_x, std::uint32_t origin_y, const CropWindow& clip, std::uint8_t label,
                      image::DecodedImage* coverage);

// Grows the leftover lettering part by part into `out`.
void grow_leftover_components(image::DecodedImage& out, const image::DecodedImage& leftover,
                              const image::DecodedImage& bubbles, bool generous);

}  // namespace velumi::ml::inpainting
