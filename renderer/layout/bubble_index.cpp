/*
 * Works out where text fits inside the numbered regions of a mask, in which 0 is background.
 * build_bubble_index finds the bounding box of each number and calls inner_text_rect twice, for
 * horizontal and vertical text; that measures with distance_to_nonzero how deep each pixel lies in
 * its region and takes the largest rectangle of deep enough pixels. dominant_label_record then
 * only counts the numbers under a text block and hands back the rectangle computed earlier.
 */
#include "renderer/layout/bubble_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace velumi::renderer {
namespace {

// Lower envelope of parabolas (Felzenszwalb and Huttenlocher) over one line of squared distances.
void squared_distance_1d(const std::vector<double>& f, std::vector<double>& d, std::vector<int>& v,
                         std::vector<double>& z) {
  const int n = static_cast<int>(f.size());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Index of the last parabola on the envelope, -1 for none. Parabola i is centred on v[i] and
  // lowest from z[i] to z[i + 1], so z needs one entry more than v.
  int k = -1;
  for (int q = 0; q < n; ++q) {
    // An infinite sample has no parabola, and infinity minus infinity below would give NaN.
    if (!std::isfinite(f[q])) continue;
    if (k < 0) {
      k = 0;
      v[0] = q;
      z[0] = -kInf;
      z[1] = kInf;
      continue;
    }
    double s;
    while (true) {
      // Where the two parabolas cross: with value 0 at both 0 and 4, s is 16 / 8 = 2, the
      // midpoint.
      s = ((f[q] + double(q) * q) - (f[v[k]] + double(v[k]) * v[k])) / (2.0 * q - 2.0 * v[k]);
      // A crossing at or before the start of parabola k leaves it lowest nowhere, so it is dropped
      // and the one before it is tried.
      if (s <= z[k] && k > 0) {
        --k;
        continue;
      }
      break;
    }
    if (s <= z[k]) {  // k == 0 and the new parabola lies below everywhere
      v[0] = q;
      z[0] = -kInf;
      z[1] = kInf;
      continue;
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = kInf;
  }
  // A line without a nonzero pixel stays infinite, and the pass over the rows then skips those
  // samples.
  if (k < 0) {
    std::fill(d.begin(), d.end(), kInf);
    return;
  }
  int j = 0;
  for (int q = 0; q < n; ++q) {
    while (z[j + 1] < q) ++j;
    const double dx = q - v[j];
    d[q] = dx * dx + f[v[j]];
  }
}

struct Candidate {
  int left, top, right, bottom;
};

}  // namespace

// Squared distances split by axis, so one pass over the columns and one over the rows is exact.
// For a lone nonzero pixel 3 across and 1 down, the columns leave 1, the rows make it 1 + 9 = 10,
// and the root rounds up to 4.
std::vector<std::uint8_t> distance_to_nonzero(const std::vector<std::uint8_t>& image, std::uint32_t width,
                                              std::uint32_t height) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::size_t w = width, h = height;
  std::vector<double> grid(w * h);
  for (std::size_t i = 0; i < w * h; ++i) grid[i] = image[i] != 0 ? 0.0 : kInf;
  const std::size_t longest = std::max(w, h);
  std::vector<double> f(longest), d(longest), z(longest + 1);
  std::vector<int> v(longest);
  // The line length is taken from the size of f, so f and d are cut to the column height here and
  // to the row width before the second pass.
  f.resize(h);
  d.resize(h);
  for (std::size_t x = 0; x < w; ++x) {
    for (std::size_t y = 0; y < h; ++y) f[y] = grid[y * w + x];
    squared_distance_1d(f, d, v, z);
    for (std::size_t y = 0; y < h; ++y) grid[y * w + x] = d[y];
  }
  f.resize(w);
  d.resize(w);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) f[x] = grid[y * w + x];
    squared_distance_1d(f, d, v, z);
    for (std::size_t x = 0; x < w; ++x) grid[y * w + x] = d[x];
  }
  std::vector<std::uint8_t> out(w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    const double squared = grid[i];
    // Caught before the cast below, as infinity has no integer value. An image with no nonzero
    // pixel comes out as 255 throughout.
    if (!std::isfinite(squared) || squared >= 255.0 * 255.0) {
      out[i] = 255;
      continue;
    }
    // ⌈√s⌉ exactly for whole s: the smallest r with r² ≥ s.
    auto r = static_cast<std::uint32_t>(std::sqrt(squared));
    while (double(r) * r < squared) ++r;
    while (r > 0 && double(r - 1) * (r - 1) >= squared) --r;
    out[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(r, 255));
  }
  return out;
}

// Tries the margins from widest to narrowest and returns the first rectangle found; the plain
// inset of the bounds is used when the clipped box is empty or no pixel carries the number.
RectF inner_text_rect(const BubbleMask& mask, std::uint8_t number, RectF bounds, bool vertical) {
  const float f = vertical ? 0.2f : 0.12f;
  const auto [x, y, w, h] = bounds;
  const RectF fallback{x + f * w, y + f * h, std::max(w - 2 * f * w, 1.0f), std::max(h - 2 * f * h, 1.0f)};

  const long x0 = std::max(static_cast<long>(std::floor(x)), 0L);
  const long y0 = std::max(static_cast<long>(std::floor(y)), 0L);
  const long x1 = std::min(static_cast<long>(std::ceil(x + w)), static_cast<long>(mask.width));
  const long y1 = std::min(static_cast<long>(std::ceil(y + h)), static_cast<long>(mask.height));
  if (x1 < x0 || y1 < y0 || x1 == x0 || y1 == y0) return fallback;
  const int rw = static_cast<int>(x1 - x0), rh = static_cast<int>(y1 - y0);

  // A 200 by 100 box with horizontal text gives 12, and so the margins 12, 9, 6, 3, 1 and 0.
  const int m0 = std::clamp(static_cast<int>(std::round(std::min(w, h) * f)), 1, 255);
  const std::array<int, 6> margins{m0, std::min(3 * m0, 255) / 4, m0 / 2, m0 / 4, 1, 0};

  std::vector<std::uint8_t> inside(static_cast<std::size_t>(rw) * rh);
  for (int r = 0; r < rh; ++r)
    for (int c = 0; c < rw; ++c)
      inside[std::size_t(r) * rw + c] = mask.at(static_cast<std::uint32_t>(x0 + c), static_cast<std::uint32_t>(y0 + r)) == number;

  // The one-pixel border of 255 makes the edge of the crop count as an edge of the region. Without
  // it a region that fills its crop would have no nonzero pixel, and every depth would be 255.
  const std::uint32_t fw = static_cast<std::uint32_t>(rw + 2), fh = static_cast<std::uint32_t>(rh + 2);
  std::vector<std::uint8_t> framed(std::size_t(fw) * fh, 255);
  for (int r = 0; r < rh; ++r)
    for (int c = 0; c < rw; ++c)
      if (inside[std::size_t(r) * rw + c]) framed[std::size_t(r + 1) * fw + c + 1] = 0;
  // The image is the same for every margin: only the threshold differs.
  const std::vector<std::uint8_t> framed_distance = distance_to_nonzero(framed, fw, fh);
  auto depth = [&](int c, int r) { return framed_distance[std::size_t(r + 1) * fw + c + 1]; };

  for (const int m : margins) {
    // Pixels inside the region have depth 1 or more, so a threshold of 1 accepts them all.
    const int t = m <= 1 ? 1 : m;
    double sum_c = 0, sum_r = 0;
    std::size_t count = 0;
    int dmax = -1, deep_c = 0, deep_r = 0;
    for (int r = 0; r < rh; ++r)
      for (int c = 0; c < rw; ++c) {
        if (!inside[std::size_t(r) * rw + c]) continue;
        const int d = depth(c, r);
        if (d > dmax) {
          dmax = d;
          deep_c = c;
          deep_r = r;
        }
        if (d >= t) {
          sum_c += c;
          sum_r += r;
          ++count;
        }
      }
    if (count == 0) continue;
    // The seed starts at the centroid of the deep pixels. It only settles ties between rectangles
    // of equal area.
    int seed_c = std::clamp(static_cast<int>(std::round(sum_c / count)), 0, rw - 1);
    int seed_r = std::clamp(static_cast<int>(std::round(sum_r / count)), 0, rh - 1);
    // The centroid of a bent or two-lobed region can fall in a shallow spot or outside it. If the
    // deepest pixel has depth 20, a centroid below 14 gives way to that pixel.
    if (dmax > 0 && depth(seed_c, seed_r) < 0.7 * dmax) {
      seed_c = deep_c;
      seed_r = deep_r;
    }
    // The seed can still be too shallow: with a greatest depth of 10 and a threshold of 9, a
    // centroid of depth 8 passes the test above. The nearest deep enough pixel replaces it; one
    // exists because count is not 0.
    if (!inside[std::size_t(seed_r) * rw + seed_c] || depth(seed_c, seed_r) < t) {
      long best = std::numeric_limits<long>::max();
      int best_c = seed_c, best_r = seed_r;
      for (int r = 0; r < rh; ++r)
        for (int c = 0; c < rw; ++c) {
          if (!inside[std::size_t(r) * rw + c] || depth(c, r) < t) continue;
          const long distance = long(c - seed_c) * (c - seed_c) + long(r - seed_r) * (r - seed_r);
          if (distance < best) {
            best = distance;
            best_c = c;
            best_r = r;
          }
        }
      seed_c = best_c;
      seed_r = best_r;
    }

    // Largest rectangle of deep-enough inside pixels, by the histogram method.
    std::vector<int> heights(static_cast<std::size_t>(rw) + 1, 0);
    // Columns whose heights never fall from bottom to top. Heights 2, 3, 3 and the closing 0 pop
    // as areas 3, 6 and 6: of two equal columns the left one gets the full width. The extra column
    // of height 0 empties the stack at the end of each row.
    std::vector<int> stack;
    std::optional<Candidate> best;
    long best_area = 0, best_offset = 0;
    for (int r = 0; r < rh; ++r) {
      for (int c = 0; c < rw; ++c)
        heights[c] = inside[std::size_t(r) * rw + c] && depth(c, r) >= t ? heights[c] + 1 : 0;
      heights[rw] = 0;
      stack.clear();
      for (int c = 0; c <= rw; ++c) {
        while (!stack.empty() && heights[stack.back()] > heights[c]) {
          const int height = heights[stack.back()];
          stack.pop_back();
          const int left = stack.empty() ? 0 : stack.back() + 1;
          const Candidate candidate{left, r + 1 - height, c, r + 1};
          const long area = long(c - left) * height;
          if (area <= 0) continue;
          // Offsets are doubled to stay whole: columns 2 to 5 have right = 6, and 2 + 6 - 1 = 7 is
          // twice their centre of 3.5.
          const long dx = candidate.left + candidate.right - 1 - 2L * seed_c;
          const long dy = candidate.top + candidate.bottom - 1 - 2L * seed_r;
          const long offset = dx * dx + dy * dy;
          if (!best || area > best_area || (area == best_area && offset < best_offset)) {
            best = candidate;
            best_area = area;
            best_offset = offset;
          }
        }
        stack.push_back(c);
      }
    }
    if (!best) continue;
    return {static_cast<float>(x0 + best->left), static_cast<float>(y0 + best->top),
            static_cast<float>(best->right - best->left), static_cast<float>(best->bottom - best->top)};
  }
  return fallback;
}

BubbleIndex build_bubble_index(BubbleMask mask) {
  BubbleIndex index;
  struct Box {
    std::uint32_t min_x, min_y, max_x, max_y;
  };
  std::map<std::uint8_t, Box> boxes;
  for (std::uint32_t y = 0; y < mask.height; ++y)
    for (std::uint32_t x = 0; x < mask.width; ++x) {
      const std::uint8_t n = mask.at(x, y);
      if (n == 0) continue;
      auto [it, inserted] = boxes.try_emplace(n, Box{x, y, x, y});
      if (!inserted) {
        it->second.min_x = std::min(it->second.min_x, x);
        it->second.max_x = std::max(it->second.max_x, x);
        // Rows are scanned downwards, so the latest y is the largest, and min_y stands from the
        // first insert.
        it->second.max_y = y;
      }
    }
  for (const auto& [n, box] : boxes) {
    // The box corners are inclusive, hence the + 1: columns 3 to 7 are 5 wide.
    const RectF bounds{float(box.min_x), float(box.min_y), float(box.max_x - box.min_x + 1),
                       float(box.max_y - box.min_y + 1)};
    index.areas[n] = {inner_text_rect(mask, n, bounds, false), inner_text_rect(mask, n, bounds, true)};
  }
  // Moved last, since inner_text_rect reads the mask above.
  index.mask = std::move(mask);
  return index;
}

std::optional<std::pair<RectF, std::uint8_t>> dominant_label_record(const BubbleIndex& index, RectF block,
                                                                     bool vertical) {
  const BubbleMask& mask = index.mask;
  // Must come before span, whose clamp needs a size of at least 1.
  if (mask.width == 0 || mask.height == 0) return std::nullopt;
  // Yields at least one pixel inside the mask. With size 100, a block from 120 to 130 gives 99 to
  // 100, so a block beyond the edge reads the nearest column or row.
  auto span = [](float start, float length, std::uint32_t size) {
    const long lo = std::clamp(static_cast<long>(std::floor(start)), 0L, static_cast<long>(size) - 1);
    const long end = std::min(static_cast<long>(std::ceil(start + length)), static_cast<long>(size));
    return std::pair{lo, end > lo ? end : lo + 1};
  };
  const auto [x0, x1] = span(block.x, block.width, mask.width);
  const auto [y0, y1] = span(block.y, block.height, mask.height);
  std::array<std::size_t, 256> counts{};
  for (long y = y0; y < y1; ++y)
    for (long x = x0; x < x1; ++x) ++counts[mask.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))];
  std::size_t best = 0;  // ties go to the smaller balloon number
  // Starts at 1, so background never wins: a block that is mostly background still gets the number
  // it touches most.
  for (std::size_t n = 1; n < 256; ++n)
    if (counts[n] > (best == 0 ? 0 : counts[best])) best = n;
  if (best == 0) return std::nullopt;
  const auto it = index.areas.find(static_cast<std::uint8_t>(best));
  if (it == index.areas.end()) return std::nullopt;
  return std::pair{vertical ? it->second.vertical : it->second.horizontal, static_cast<std::uint8_t>(best)};
}

}  // namespace velumi::renderer
