#pragma once
// Turns the soft text mask of the segmentation road into the binary mask the
// segmentation engine stores: text is kept only inside the padded rectangles
// of the page's text blocks, then grown by a small diamond so that the
// inpainting covers anti-aliased glyph edges.

#include <span>

#include "ml/image/image.h"
#include "ml/text_block/mask_rect.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml::comic_text_detector {

// A gray mask of the soft mask's size holding only 0 and 255; all zero
// without blocks. The page is not read.
Image refine_mask(const Image& page, const Image& soft_mask, std::span<const TextBlock> blocks);

// 255 inside every non-empty rectangle, 0 elsewhere.
Image rect_image(std::uint32_t width, std::uint32_t height, std::span<const MaskRect> rects);
// 255 where `rects` is non-zero and the soft mask is above 60, else 0.
Image threshold_inside_rects(std::uint32_t width, std::uint32_t height, const Image& rects, const Image& soft_mask);
// 255 where a non-zero pixel lies within city-block distance `radius`, else 0.
Image dilate_l1(const Image& mask, std::uint32_t radius);
// `mask` where `rects` is non-zero, else 0.
Image clip_to_rects(std::uint32_t width, std::uint32_t height, const Image& rects, const Image& mask);

}  // namespace velumi::ml::comic_text_detector
