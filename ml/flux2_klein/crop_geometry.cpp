/*
 * Finds the bounding box of a mask's non-zero pixels, turns such a box into a crop with a margin
 * and block-aligned edges, and fits an image size into a pixel budget. The bounds from the scan
 * are what the crop calculation takes as input, while the working size needs only a width, a
 * height and the budget. The functions share no state.
 */
#include "ml/flux2_klein/crop_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velumi::ml::flux2_klein {
namespace {

constexpr std::uint32_t kBlock = 16;
constexpr std::uint32_t kMinimumMargin = 64;

// The negated test sends NaN to 0 along with zero and negatives. Large values are capped before
// the cast, since converting a double outside the target's range is undefined.
std::uint32_t saturate_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::uint32_t round_down_to_block(std::uint32_t side) { return std::max<std::uint32_t>(side / kBlock, 1) * kBlock; }

}  // namespace

std::optional<MaskBounds> mask_bounds(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height) {
  std::optional<MaskBounds> bounds;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* line = luma.data() + static_cast<std::size_t>(row) * width;
    for (std::uint32_t col = 0; col < width; ++col) {
      if (line[col] == 0) continue;
      if (!bounds) bounds = MaskBounds{col, row, col, row};
      bounds->min_col = std::min(bounds->min_col, col);
      bounds->max_col = std::max(bounds->max_col, col);
      // Rows are scanned in rising order, so the first hit settles min_row and the latest hit is
      // the largest row.
      bounds->max_row = row;
    }
  }
  return bounds;
}

std::optional<CropBox> inpaint_crop_box(const MaskBounds& bounds, std::uint32_t width, std::uint32_t height,
                                        std::uint8_t mask_grow) {
  const std::uint64_t margin = std::max<std::uint32_t>(mask_grow, kMinimumMargin);
  auto near_edge = [&](std::uint32_t low) {
    const std::uint64_t start = low > margin ? low - margin : 0;
    return static_cast<std::uint32_t>(start / kBlock * kBlock);
  };
  auto far_edge = [&](std::uint32_t high, std::uint32_t side) {
    // The sum is 64-bit and cannot wrap. With high 50, margin 64 and side 100, the end 115 is cut
    // to 100, then rounded up to 112.
    const std::uint64_t end = std::min<std::uint64_t>(side, high + margin + 1);
    return (end + kBlock - 1) / kBlock * kBlock;  // may pass the image's edge
  };
  const std::uint32_t x0 = near_edge(bounds.min_col);
  const std::uint32_t y0 = near_edge(bounds.min_row);
  const std::uint64_t x1_aligned = far_edge(bounds.max_col, width);
  const std::uint64_t y1_aligned = far_edge(bounds.max_row, height);
  const auto x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, x1_aligned));
  const auto y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(height, y1_aligned));
  const bool smaller = x0 > 0 || y0 > 0 || x1_aligned < width || y1_aligned < height;
  if (x1 <= x0 || y1 <= y0 || !smaller) return std::nullopt;
  return CropBox{x0, y0, x1, y1};
}

WorkingSize working_image_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_pixels) {
  std::uint32_t w = width;
  std::uint32_t h = height;
  const std::uint64_t pixels =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(width) * height, std::numeric_limits<std::uint32_t>::max());
  if (max_pixels > 0 && pixels > max_pixels) {
    // 2000 × 1000 with a budget of 1,000,000 gives f ≈ 0.707, so 1414 × 707, which the return
    // rounds to 1408 × 704.
    const double f = std::sqrt(static_cast<double>(max_pixels) / static_cast<double>(pixels));
    w = std::max(saturate_u32(std::floor(static_cast<double>(width) * f)), kBlock);
    h = std::max(saturate_u32(std::floor(static_cast<double>(height) * f)), kBlock);
  }
  return {round_down_to_block(w), round_down_to_block(h)};
}

}  // namespace velumi::ml::flux2_klein
