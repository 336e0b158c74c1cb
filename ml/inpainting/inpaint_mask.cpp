/*
 * Turns a text segmentation into the mask of pixels to redraw. The segment is binarised, grown
 * around each text block by a radius that follows the text size, and held inside the balloon that
 * holds most of the block's labelled text. A coverage image records what the blocks painted;
 * segment pixels outside it are grown afterwards, component by component. Both builders follow
 * this path, one growing the strokes, the other filling whole rectangles. Painting sets pixels and
 * clears none, so the result contains the whole binarised segment.
 */
#include "ml/inpainting/inpaint_mask.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>

#include "ml/common/contours/mask_contours.h"
#include "ml/text_block/mask_rect.h"

namespace velumi::ml::inpainting {
namespace {

// A rule for growth_radius: factor × size, rounded and held to lower … upper pixels.
struct Growth {
  float factor;
  std::uint32_t lower;
  std::uint32_t upper;
};

// A size of 30 gives 4.8, so 5 pixels; 10 gives 1.6, so 2; 100 gives 16, which is cut to 8.
constexpr Growth kBlockGrowth{0.16f, 2, 8};
constexpr Growth kGenerousBlockGrowth{0.22f, 3, 12};
constexpr Growth kLeftoverGrowth{0.35f, 2, 6};
constexpr Growth kGenerousLeftoverGrowth{0.45f, 3, 8};

// Assumes one byte per pixel and does no bounds check, so callers must clip x and y first.
std::uint8_t at(const image::DecodedImage& grey, std::uint32_t x, std::uint32_t y) {
  return grey.pixels[std::size_t(y) * grey.width + x];
}

std::uint8_t& at(image::DecodedImage& grey, std::uint32_t x, std::uint32_t y) {
  return grey.pixels[std::size_t(y) * grey.width + x];
}

// The detected font size, else the box's smaller side; at least 1.
float block_size(const TextBlock& block) {
  const float size = block.detected_font_size_px ? *block.detected_font_size_px : std::min(block.width, block.height);
  return std::max(size, 1.0f);
}

std::size_t count_set(const image::DecodedImage& mask, const CropWindow& rect) {
  std::size_t count = 0;
  for (std::uint32_t y = rect.y0; y < rect.y1; ++y)
    for (std::uint32_t x = rect.x0; x < rect.x1; ++x) count += at(mask, x, y) != 0;
  return count;
}

// One line of a separable dilation: out[i] is set when a set value lies
// within r positions of i along the line (`step` apart in memory).
void dilate_line(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t step, std::uint32_t r) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // Stands for "no set value met yet" and is tested before each subtraction, which would otherwise
  // give a meaningless distance.
  std::size_t last = kNone;
  for (std::size_t i = 0; i < n; ++i) {
    if (in[i * step] != 0) last = i;
    out[i * step] = last != kNone && i - last <= r ? 255 : 0;
  }
  std::size_t next = kNone;
  for (std::size_t i = n; i-- > 0;) {
    if (in[i * step] != 0) next = i;
    if (next != kNone && next - i <= r) out[i * step] = 255;
  }
}

// Every background pixel that the background reachable from the cut-out's
// border (through 8-neighbours) does not reach becomes 255.
void fill_holes(image::DecodedImage& mask) {
  const std::uint32_t w = mask.width, h = mask.height;
  std::vector<std::uint8_t> reached(mask.pixels.size(), 0);
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  auto visit = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = std::size_t(y) * w + x;
    // Pixels are marked on entering the queue, not on leaving it, so none is queued twice.
    if (mask.pixels[i] != 0 || reached[i]) return;
    reached[i] = 1;
    queue.emplace_back(x, y);
  };
  for (std::uint32_t x = 0; x < w; ++x) visit(x, 0), visit(x, h - 1);
  for (std::uint32_t y = 0; y < h; ++y) visit(0, y), visit(w - 1, y);
  while (!queue.empty()) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        // Signed 64-bit coordinates let a step left of column 0 show as −1 instead of wrapping.
        const std::int64_t nx = std::int64_t(x) + dx, ny = std::int64_t(y) + dy;
        if (nx >= 0 && ny >= 0 && nx < w && ny < h) visit(std::uint32_t(nx), std::uint32_t(ny));
      }
  }
  for (std::size_t i = 0; i < mask.pixels.size(); ++i)
    if (mask.pixels[i] == 0 && !reached[i]) mask.pixels[i] = 255;
}

// Steps 1 to 3 shared by both builders: the binarised segment mask and the
// grey labels, or the finished result when there is nothing to grow.
struct Start {
  image::DecodedImage segment;
  image::DecodedImage bubbles;
  bool done = false;
};

// `done` means that `segment` is already the answer: either it has no set pixel, or the labels
// differ in size and cannot be read with the same coordinates. When the segment is empty,
// `bubbles` stays empty as well.
Start start(const image::DecodedImage& segment, const image::DecodedImage& bubbles) {
  Start s{binarize_mask(segment), {}, false};
  if (!any_set(s.segment)) {
    s.done = true;
    return s;
  }
  s.bubbles = grey8_image(bubbles);
  s.done = s.bubbles.width != s.segment.width || s.bubbles.height != s.segment.height;
  return s;
}

// The segment pixels that no block covered.
image::DecodedImage leftover_of(const image::DecodedImage& segment, const image::DecodedImage& coverage) {
  image::DecodedImage leftover = segment;
  for (std::size_t i = 0; i < leftover.pixels.size(); ++i)
    if (coverage.pixels[i] != 0) leftover.pixels[i] = 0;
  return leftover;
}

}  // namespace

image::DecodedImage binarize_mask(const image::DecodedImage& image) {
  image::DecodedImage grey = grey8_image(image);
  for (std::uint8_t& v : grey.pixels) v = v >= 128 ? 255 : 0;
  return grey;
}

// NaN is replaced and the value clamped before the cast, because converting NaN or an out-of-range
// float to an integer is undefined. The second clamp applies the caller's limits and needs lower ≤
// upper.
std::uint32_t growth_radius(float size, float factor, std::uint32_t lower, std::uint32_t upper) {
  float v = std::round(factor * size);
  if (std::isnan(v)) v = 0.0f;
  const auto clamped = static_cast<std::uint32_t>(std::clamp(v, 0.0f, 255.0f));
  return std::clamp(clamped, lower, upper);
}

// Left and top are compared before subtracting, right and bottom are added in 64 bits, so neither
// wraps. Growing x0 = 3, x1 = 10 by 5 in a width of 12 gives 0 and 12.
CropWindow grow_window(const CropWindow& rect, std::uint32_t r, std::uint32_t width, std::uint32_t height) {
  return CropWindow{rect.x0 > r ? rect.x0 - r : 0, rect.y0 > r ? rect.y0 - r : 0,
                    std::uint32_t(std::min<std::uint64_t>(std::uint64_t(rect.x1) + r, width)),
                    std::uint32_t(std::min<std::uint64_t>(std::uint64_t(rect.y1) + r, height))};
}

// A square of side 2r + 1 splits into a row pass and a column pass, so the work per pixel does not
// depend on r. The column pass reads the finished rows and moves w bytes per step. Any non-zero
// input counts as set, and the output is 0 or 255.
image::DecodedImage dilate_square(const image::DecodedImage& mask, std::uint32_t r) {
  const std::uint32_t w = mask.width, h = mask.height;
  image::DecodedImage rows = filled_image(w, h, image::kGrey8, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    dilate_line(mask.pixels.data() + std::size_t(y) * w, rows.pixels.data() + std::size_t(y) * w, w, 1, r);
  image::DecodedImage out = filled_image(w, h, image::kGrey8, 0);
  for (std::uint32_t x = 0; x < w; ++x) dilate_line(rows.pixels.data() + x, out.pixels.data() + x, h, w, r);
  return out;
}

std::uint8_t dominant_bubble_label(const image::DecodedImage& mask, const image::DecodedImage& bubbles,
                                   const CropWindow& rect) {
  std::array<std::uint64_t, 256> counts{};
  for (std::uint32_t y = rect.y0; y < rect.y1; ++y)
    for (std::uint32_t x = rect.x0; x < rect.x1; ++x) {
      const std::uint8_t label = at(bubbles, x, y);
      if (at(mask, x, y) != 0 && label != 0) ++counts[label];
    }
  std::uint8_t best = 0;
  // counts[0] stays 0, so the first label present beats the initial `best`. On a tie the higher
  // label wins: five pixels each of 3 and 7 give 7. A result of 0 means that no set pixel in the
  // rectangle has a label.
  for (std::size_t label = 1; label < counts.size(); ++label)
    if (counts[label] != 0 && counts[label] >= counts[best]) best = std::uint8_t(label);
  return best;
}

// Copies a grown cut-out back to page coordinates, its pixel (0, 0) landing at the origin. `clip`
// is in page coordinates and must lie within the page. A non-zero label keeps the growth from
// spilling into other balloons or the space between them; 0 lifts that limit. `coverage` may be
// null.
void paint_grown_mask(image::DecodedImage& out, const image::DecodedImage& grown, const image::DecodedImage& bubbles,
                      std::uint32_t origin_x, std::uint32_t origin_y, const CropWindow& clip, std::uint8_t label,
                      image::DecodedImage* coverage) {
  for (std::uint32_t cy = 0; cy < grown.height; ++cy)
    for (std::uint32_t cx = 0; cx < grown.width; ++cx) {
      if (at(grown, cx, cy) == 0) continue;
      const std::uint64_t x = std::uint64_t(origin_x) + cx, y = std::uint64_t(origin_y) + cy;
      if (x < clip.x0 || x >= clip.x1 || y < clip.y0 || y >= clip.y1) continue;
      if (label != 0 && at(bubbles, std::uint32_t(x), std::uint32_t(y)) != label) continue;
      at(out, std::uint32_t(x), std::uint32_t(y)) = 255;
      if (coverage) at(*coverage, std::uint32_t(x), std::uint32_t(y)) = 255;
    }
}

void grow_leftover_components(image::DecodedImage& out, const image::DecodedImage& leftover,
                              const image::DecodedImage& bubbles, bool generous) {
  const Growth growth = generous ? kGenerousLeftoverGrowth : kLeftoverGrowth;
  for (const CropWindow& box : mask_component_boxes(leftover)) {
    // No font size is known for a component, so its box's smaller side serves as the size, and at
    // least 1.
    const float size = float(std::max<std::uint32_t>(std::min(box.width(), box.height()), 1));
    const std::uint32_t r = growth_radius(size, growth.factor, growth.lower, growth.upper);
    // `near` holds all that the component can reach; `region` adds another r so that the dilation
    // inside `near` sees set pixels just beyond it. With x0 = 10, x1 = 20 and r = 2, `near` spans
    // 8 to 22 and `region` 6 to 24.
    const CropWindow near = grow_window(box, r, leftover.width, leftover.height);
    const CropWindow region = grow_window(near, r, leftover.width, leftover.height);
    image::DecodedImage grown = dilate_square(cut_window(leftover, region), r);
    // Runs after the dilation, so gaps that the growth has closed off from the cut-out's edge are
    // filled as well.
    if (generous) fill_holes(grown);
    const std::uint8_t label = dominant_bubble_label(leftover, bubbles, near);
    paint_grown_mask(out, grown, bubbles, region.x0, region.y0, generous ? near : region, label, nullptr);
  }
}

image::DecodedImage build_inpaint_mask(const image::DecodedImage& segment, const image::DecodedImage& bubbles,
                                       std::span<const TextBlock> blocks) {
  Start s = start(segment, bubbles);
  // `segment` is a member of a local, so a return without std::move would copy it.
  if (s.done) return std::move(s.segment);
  const image::DecodedImage& seg = s.segment;
  const std::uint32_t w = seg.width, h = seg.height;
  // Growth is read from `seg` and written to `out`, so what one block adds is not grown again by
  // the next.
  image::DecodedImage out = seg;
  image::DecodedImage coverage = filled_image(w, h, image::kGrey8, 0);
  for (const TextBlock& block : blocks) {
    const CropWindow rect = text_block_mask_rect(w, h, block);
    if (window_empty(rect) || count_set(seg, rect) == 0) continue;
    const std::uint32_t r = growth_radius(block_size(block), kBlockGrowth.factor, kBlockGrowth.lower,
                                          kBlockGrowth.upper);
    const CropWindow region = grow_window(grow_window(rect, r, w, h), r, w, h);
    const image::DecodedImage grown = dilate_square(cut_window(seg, region), r);
    // Counted over the block's own rectangle, not the wider region, so that text just outside the
    // block does not sway the choice of balloon.
    const std::uint8_t label = dominant_bubble_label(seg, s.bubbles, rect);
    paint_grown_mask(out, grown, s.bubbles, region.x0, region.y0, region, label, &coverage);
  }
  // Besides text outside the blocks, this can hold text inside a block that lies outside its
  // dominant balloon, since painting skipped it there.
  const image::DecodedImage leftover = leftover_of(seg, coverage);
  if (any_set(leftover)) grow_leftover_components(out, leftover, s.bubbles, false);
  return out;
}

image::DecodedImage build_flux2_inpaint_mask(const image::DecodedImage& segment, const image::DecodedImage& bubbles,
                                             std::span<const TextBlock> blocks) {
  Start s = start(segment, bubbles);
  if (s.done) return std::move(s.segment);
  const image::DecodedImage& seg = s.segment;
  const std::uint32_t w = seg.width, h = seg.height;
  image::DecodedImage out = seg;
  image::DecodedImage coverage = filled_image(w, h, image::kGrey8, 0);
  for (const TextBlock& block : blocks) {
    const CropWindow rect = text_block_mask_rect(w, h, block);
    const std::uint32_t r = growth_radius(block_size(block), kGenerousBlockGrowth.factor, kGenerousBlockGrowth.lower,
                                          kGenerousBlockGrowth.upper);
    const CropWindow near = grow_window(rect, r, w, h);
    // Tested on the grown rectangle, unlike in build_inpaint_mask, so a block still counts when
    // its text lies up to r pixels outside it.
    if (window_empty(near) || count_set(seg, near) == 0) continue;
    const std::uint8_t label = dominant_bubble_label(seg, s.bubbles, near);
    // The whole rectangle is set, background between the letters included, but within the dominant
    // balloon when there is one.
    for (std::uint32_t y = near.y0; y < near.y1; ++y)
      for (std::uint32_t x = near.x0; x < near.x1; ++x)
        if (label == 0 || at(s.bubbles, x, y) == label) at(out, x, y) = at(coverage, x, y) = 255;
  }
  const image::DecodedImage leftover = leftover_of(seg, coverage);
  if (any_set(leftover)) grow_leftover_components(out, leftover, s.bubbles, true);
  return out;
}

std::vector<CropWindow> mask_component_boxes(const image::DecodedImage& mask) {
  std::vector<CropWindow> boxes;
  for (const MaskContour& contour : find_mask_contours(mask.pixels, mask.width, mask.height, 0)) {
    // Hole borders are skipped, so a ring-shaped letter yields one box rather than two.
    if (contour.kind != BorderKind::outer || contour.points.empty()) continue;
    std::int32_t x0 = contour.points[0].x, x1 = x0, y0 = contour.points[0].y, y1 = y0;
    for (const ContourPoint& p : contour.points) {
      x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
      y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    // The extremes are inclusive, so + 1 turns them into half-open ends: columns 3 to 7 become x0
    // = 3, x1 = 8.
    const CropWindow box{std::uint32_t(std::max(x0, 0)), std::uint32_t(std::max(y0, 0)),
                         std::min(mask.width, std::uint32_t(x1) + 1), std::min(mask.height, std::uint32_t(y1) + 1)};
    if (!window_empty(box)) boxes.push_back(box);
  }
  return boxes;
}

}  // namespace velumi::ml::inpainting
