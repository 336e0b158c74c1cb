#pragma once
// The padded pixel rectangle of a text block: the area around its lettering
// that segmentation keeps, inpainting repaints and recognisers cut out.
//
// Blocks of the comic text detector ("ctd") and blocks with line quads get a
// margin scaled by the font size; a plain box of another detector is used as
// it is. Horizontal ctd line quads are first widened across the line, since
// that detector's quads hug the glyphs.

#include <cstdint>
#include <span>
#include <vector>

#include "base/image/decoded_image.h"
#include "ml/image/image.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml {

// Columns x0 … x1 − 1 and rows y0 … y1 − 1 of an image.
struct MaskRect {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t x1 = 0;
  std::uint32_t y1 = 0;

  std::uint32_t width() const { return x1 > x0 ? x1 - x0 : 0; }
  std::uint32_t height() const { return y1 > y0 ? y1 - y0 : 0; }
  bool operator==(const MaskRect&) const = default;
};

// For an image of at least 1 × 1 the rectangle always holds at least one
// pixel inside the image (x0 < x1 ≤ width, y0 < y1 ≤ height), also for a box
// that starts beyond the right or bottom edge (it is clamped to the last
// column or row). An image without pixels gives the empty rectangle.
MaskRect text_block_mask_rect(std::uint32_t width, std::uint32_t height, const TextBlock& block);

// One rectangle per block, in block order.
std::vector<MaskRect> text_block_rects(std::span<const TextBlock> blocks, std::uint32_t width, std::uint32_t height);

// The block's rectangle of the page, in the page's pixel format.
Image crop_text_block(const Image& page, const TextBlock& block);
image::DecodedImage crop_text_block(const image::DecodedImage& page, const TextBlock& block);

// The line quad widened across its line by d = max(0.1 × font size, 3) (3
// without a font size), turned by the block's rotation. Only horizontal ctd
// blocks widen; any other block gets its quad back unchanged.
LineQuad widened_line_quad(const LineQuad& quad, const TextBlock& block);

}  // namespace velumi::ml
