/*
 * Computes the pixel rectangle that stands for a text block and crops pages to it. A plain
 * detector box is rounded outwards to whole pixels; a ctd block or one with quads gets the hull of
 * its box and widened quads plus a margin that depends on font size and direction. Both paths
 * clamp the start to the last column or row and then derive an exclusive end from it, which keeps
 * at least one pixel. The two crop functions share this rectangle, so both image types are cut
 * alike.
 */
#include "ml/text_block/mask_rect.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/image/crop.h"

namespace velumi::ml {
namespace {

constexpr float kDegreesToRadians = 0.017453292f;

// Float to unsigned 32-bit, saturating: negative and NaN give 0.
std::uint32_t saturate_u32(float value) {
  if (!(value > 0)) return 0;
  // The bound is 2³²; casting a float at or above it would be undefined.
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// min(limit, max(start + 1, end)) without overflowing at the largest start.
std::uint32_t exclusive_end(std::uint32_t start, std::uint32_t end, std::uint32_t limit) {
  // Start 9, end 5 and limit 10 give 10, one column. The result exceeds start only while start is
  // below limit, so callers clamp start first.
  const std::uint64_t at_least = std::max<std::uint64_t>(std::uint64_t{start} + 1, end);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, at_least));
}

bool is_horizontal(const TextBlock& block) {
  return block.source_direction && *block.source_direction == core::TextDirection::horizontal;
}

bool is_vertical(const TextBlock& block) {
  return block.source_direction && *block.source_direction == core::TextDirection::vertical;
}

}  // namespace

// A font size of 40 gives d = 4, and one of 20 gives the minimum of 3. At rotation 0 the sine is
// 0, so the top corners move up by d, the bottom corners move down by d, and x stays as it is.
LineQuad widened_line_quad(const LineQuad& quad, const TextBlock& block) {
  if (!block.is_comic_text_detector_block() || !is_horizontal(block)) return quad;
  const float d = block.detected_font_size_px ? std::max(0.1f * *block.detected_font_size_px, 3.0f) : 3.0f;
  const float theta = block.rotation_deg ? *block.rotation_deg * kDegreesToRadians : 0.0f;
  const float ds = d * std::sin(theta);
  const float dc = d * std::cos(theta);
  LineQuad out = quad;
  out[0] = {quad[0].x - ds, quad[0].y - dc};
  out[1] = {quad[1].x + ds, quad[1].y - dc};
  out[2] = {quad[2].x + ds, quad[2].y + dc};
  out[3] = {quad[3].x - ds, quad[3].y + dc};
  return out;
}

MaskRect text_block_mask_rect(std::uint32_t width, std::uint32_t height, const TextBlock& block) {
  // Must come before the clamps below, where width - 1 would wrap around for an empty image.
  if (width == 0 || height == 0) return {};
  const bool ctd = block.is_comic_text_detector_block();
  const bool polygons = block.has_line_polygons();

  if (!ctd && !polygons) {
    // A box starting at or beyond the last column or row is clamped onto it,
    // so the rectangle stays inside the image (an unclamped start would make
    // the crop's width wrap around).
    const std::uint32_t x0 = std::min(saturate_u32(std::floor(std::fmax(block.x, 0.0f))), width - 1);
    const std::uint32_t y0 = std::min(saturate_u32(std::floor(std::fmax(block.y, 0.0f))), height - 1);
    // A box at x = 10.2 with width 5.5 ends at 15.7 and covers columns 10 to 15, so x1 = 16.
    return {x0, y0, exclusive_end(x0, saturate_u32(std::ceil(block.x + block.width)), width),
            exclusive_end(y0, saturate_u32(std::ceil(block.y + block.height)), height)};
  }

  // std::fmin and std::fmax ignore a NaN operand, as the hull must.
  float min_x = block.x, min_y = block.y;
  float max_x = block.x + block.width, max_y = block.y + block.height;
  if (polygons) {
    for (const LineQuad& quad : *block.line_polygons) {
      // Uses the same widened quads as the line images, so the hull takes in the area the lines
      // are cut from.
      for (const PointF& p : widened_line_quad(quad, block)) {
        min_x = std::fmin(min_x, p.x);
        min_y = std::fmin(min_y, p.y);
        max_x = std::fmax(max_x, p.x);
        max_y = std::fmax(max_y, p.y);
      }
    }
  }

  // Without a font size the shorter side of the box stands in for it, with 1 as the minimum.
  const float size = block.detected_font_size_px ? *block.detected_font_size_px
                                                 : std::fmax(std::fmin(block.width, block.height), 1.0f);
  const float base = std::fmax(0.08f * size, 2.0f);
  const bool vertical = is_vertical(block);
  // The larger margin lies across the line: vertically for horizontal text, horizontally for
  // vertical text. A horizontal block of size 20 gets mx = 2.4 and my = 3.6; at size 10 both
  // factors fall below 2 and base lifts them to 2.
  const float mx = std::fmax((vertical ? 0.18f : 0.12f) * size, base);
  const float my = std::fmax((vertical ? 0.12f : 0.18f) * size, base);

  // A hull that reaches past the left or top edge goes negative here, and saturation turns that
  // into 0.
  const std::uint32_t x0 = std::min(saturate_u32(std::floor(min_x - mx)), width - 1);
  const std::uint32_t y0 = std::min(saturate_u32(std::floor(min_y - my)), height - 1);
  return {x0, y0, exclusive_end(x0, saturate_u32(std::ceil(max_x + mx)), width),
          exclusive_end(y0, saturate_u32(std::ceil(max_y + my)), height)};
}

std::vector<MaskRect> text_block_rects(std::span<const TextBlock> blocks, std::uint32_t width, std::uint32_t height) {
  std::vector<MaskRect> rects;
  rects.reserve(blocks.size());
  // No block is skipped, so index i of the result belongs to block i.
  for (const TextBlock& block : blocks) rects.push_back(text_block_mask_rect(width, height, block));
  return rects;
}

Image crop_text_block(const Image& page, const TextBlock& block) {
  const MaskRect r = text_block_mask_rect(page.width, page.height, block);
  return crop(page, r.x0, r.y0, r.width(), r.height());
}

image::DecodedImage crop_text_block(const image::DecodedImage& page, const TextBlock& block) {
  const MaskRect r = text_block_mask_rect(page.width, page.height, block);
  return image::crop_image(page, r.x0, r.y0, r.width(), r.height());
}

}  // namespace velumi::ml
