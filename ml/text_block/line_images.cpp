/*
 * Turns the line quads of a block into upright RGB images. Each quad is widened where the block
 * calls for it, clamped to the page and cut out with its bounding box; a homography from output
 * pixels to that cut then drives a bilinear warp. The output size follows from the distances
 * between the midpoints of opposite edges. A quad that fails at any step is dropped, and if none
 * is left the caller gets the block's padded rectangle instead.
 */
#include "ml/text_block/line_images.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "ml/image/perspective.h"
#include "ml/text_block/mask_rect.h"

namespace velumi::ml {
namespace {

// Rounds half away from zero, at least 1.
std::uint64_t round_side(float value) {
  const float rounded = std::round(value);
  // The negated comparison also sends NaN to 1.
  if (!(rounded >= 1.0f)) return 1;
  // Casting a float beyond the integer's range is undefined, so huge values stop at 1e12. That is
  // still above any max_side built from 32-bit crop sides, so such a line is skipped.
  if (rounded >= 1e12f) return static_cast<std::uint64_t>(1e12);
  return static_cast<std::uint64_t>(rounded);
}

PointF midpoint(PointF a, PointF b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }

float squared_distance(PointF a, PointF b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

std::optional<Image> line_image(const Image& rgb_page, LineQuad quad, bool vertical) {
  const auto page_w = static_cast<float>(rgb_page.width), page_h = static_cast<float>(rgb_page.height);
  float min_x = page_w, min_y = page_h, max_x = 0, max_y = 0;
  for (PointF& p : quad) {
    // std::clamp would pass NaN through, and the casts to integers below need a finite value.
    p.x = std::clamp(std::isnan(p.x) ? 0.0f : p.x, 0.0f, page_w);
    p.y = std::clamp(std::isnan(p.y) ? 0.0f : p.y, 0.0f, page_h);
    min_x = std::min(min_x, p.x), min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x), max_y = std::max(max_y, p.y);
  }
  const auto x0 = static_cast<std::uint32_t>(std::floor(min_x));
  const auto y0 = static_cast<std::uint32_t>(std::floor(min_y));
  const auto x1 = std::min(rgb_page.width, static_cast<std::uint32_t>(std::ceil(max_x)));
  const auto y1 = std::min(rgb_page.height, static_cast<std::uint32_t>(std::ceil(max_y)));
  // A quad wholly beyond one edge collapses onto it: on a page 100 wide, corners at x = 120 and
  // 150 both become 100, which leaves no columns.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const Image cut = crop(rgb_page, x0, y0, x1 - x0, y1 - y0);
  for (PointF& p : quad) p = {p.x - static_cast<float>(x0), p.y - static_cast<float>(y0)};

  // h runs from the middle of the top edge to the middle of the bottom edge, w from the left edge
  // to the right.
  const float h2 = squared_distance(midpoint(quad[0], quad[1]), midpoint(quad[2], quad[3]));
  const float w2 = squared_distance(midpoint(quad[3], quad[0]), midpoint(quad[1], quad[2]));
  // A zero extent would make the ratio zero, infinite or NaN.
  if (h2 == 0 || w2 == 0) return std::nullopt;
  const float h = std::sqrt(h2), w = std::sqrt(w2);
  const float ratio = h / w;

  std::uint64_t out_w, out_h;
  // The side across the line is rounded first and the long side follows from the ratio. A
  // horizontal line with h = 20 and w = 200 has ratio 0.1, so out_h = 20 and out_w = 20 / 0.1 =
  // 200.
  if (vertical) {
    out_w = round_side(std::max(w, 1.0f));
    out_h = round_side(ratio * static_cast<float>(out_w));
  } else {
    out_h = round_side(std::max(h, 1.0f));
    out_w = round_side(static_cast<float>(out_h) / ratio);
  }
  // Near-degenerate corners ask for sizes far beyond the line's own extent.
  const std::uint64_t max_side = 2 * (std::uint64_t{cut.width} + cut.height);
  if (out_w > max_side || out_h > max_side) return std::nullopt;

  // Corners are matched to the first and last pixel positions, hence the minus one.
  const auto dw = static_cast<double>(out_w - 1), dh = static_cast<double>(out_h - 1);
  std::array<Point2d, 4> corners;
  for (int i = 0; i < 4; ++i) corners[i] = {quad[i].x, quad[i].y};
  // The mapping goes from output to crop, because the warp looks up a source position for each
  // output pixel.
  auto output_to_crop = solve_homography({Point2d{0, 0}, {dw, 0}, {dw, dh}, {0, dh}}, corners);
  if (!output_to_crop) return std::nullopt;
  Image warped = warp_bilinear(cut, *output_to_crop, static_cast<std::uint32_t>(out_w),
                               static_cast<std::uint32_t>(out_h));
  // Turning counter-clockwise moves the top of a vertical line to the left, where reading starts.
  return vertical ? rotate_counter_clockwise(warped) : warped;
}

}  // namespace

std::vector<Image> extract_text_line_images(const Image& page, const TextBlock& block) {
  if (!block.has_line_polygons() || page.empty()) return {crop_text_block(page, block)};
  Image converted;
  const Image& rgb = as_rgb8(page, converted);
  // A block without a direction is treated as horizontal.
  const bool vertical = block.source_direction && *block.source_direction == core::TextDirection::vertical;
  std::vector<Image> lines;
  for (const LineQuad& quad : *block.line_polygons)
    if (auto image = line_image(rgb, widened_line_quad(quad, block), vertical)) lines.push_back(std::move(*image));
  if (lines.empty()) return {crop_text_block(page, block)};
  return lines;
}

}  // namespace velumi::ml
