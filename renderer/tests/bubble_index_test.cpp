/*
 * Checks the lookup from page areas to balloons, starting from small label masks in which 0 is
 * background and other numbers are balloons. Masks are painted with blank and fill and then handed
 * to build_bubble_index, whose result holds the mask and one entry per balloon number.
 * dominant_label_record then picks a balloon for a block. The last test compares
 * distance_to_nonzero and inner_text_rect with slow exhaustive versions, which share no code with
 * the functions under test.
 */
#include "renderer/layout/bubble_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace velumi::renderer {
namespace {

BubbleMask blank(std::uint32_t w, std::uint32_t h) { return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h, 0)}; }

// Paints over what is there, so the order of calls matters: a hole is cut by a later fill with 0.
// Nothing is clipped, and the rectangle must lie inside the mask.
void fill(BubbleMask& mask, int x, int y, int w, int h, std::uint8_t n) {
  for (int r = y; r < y + h; ++r)
    for (int c = x; c < x + w; ++c) mask.pixels[std::size_t(r) * mask.width + c] = n;
}

// The 100x50 balloon is inset by 5 for horizontal text: its margin is 50 × 0.12 = 6, the outermost
// pixels are at depth 1, and so depth 6 begins 5 pixels in, at x 25 and y 35. Vertical text gets a
// wider inset of 9. A single pixel has no room for a margin and keeps its whole area.
TEST(BubbleIndex, TextRectanglesOfSimpleBalloons) {
  struct Case {
    const char* name;
    int x, y, w, h;
    RectF horizontal, vertical;
  } cases[] = {
      {"solid 100x50", 20, 30, 100, 50, {25, 35, 90, 40}, {29, 39, 82, 32}},
      {"one pixel", 7, 9, 1, 1, {7, 9, 1, 1}, {7, 9, 1, 1}},
  };
  for (const Case& c : cases) {
    BubbleMask mask = blank(200, 120);
    fill(mask, c.x, c.y, c.w, c.h, 3);
    // The mask is moved into the index, so later checks must read index.mask and not the local
    // one.
    const BubbleIndex index = build_bubble_index(std::move(mask));
    ASSERT_EQ(index.areas.size(), 1u) << c.name;
    EXPECT_EQ(index.areas.at(3).horizontal, c.horizontal) << c.name;
    EXPECT_EQ(index.areas.at(3).vertical, c.vertical) << c.name;
  }
}

TEST(BubbleIndex, RingTakesItsRectangleFromTheRing) {
  BubbleMask mask = blank(120, 120);
  fill(mask, 10, 10, 100, 100, 1);
  fill(mask, 30, 30, 60, 60, 0);  // the hole holds the centroid
  const BubbleIndex index = build_bubble_index(std::move(mask));
  const RectF r = index.areas.at(1).horizontal;
  // Without this an empty rectangle would pass, since the loop below would have nothing to visit.
  EXPECT_GT(r.width * r.height, 0);
  for (int y = int(r.y); y < int(r.y + r.height); ++y)
    for (int x = int(r.x); x < int(r.x + r.width); ++x) ASSERT_EQ(index.mask.at(x, y), 1) << x << "," << y;
}

TEST(BubbleIndex, BlockLookups) {
  BubbleMask mask = blank(100, 40);
  fill(mask, 0, 0, 40, 40, 2);
  fill(mask, 40, 0, 60, 40, 5);
  const BubbleIndex index = build_bubble_index(std::move(mask));
  struct Case {
    RectF block;
    std::optional<std::uint8_t> balloon;
  } cases[] = {
      {{37, 0, 10, 10}, 5},      // 30 pixels of balloon 2, 70 of balloon 5
      {{35, 0, 10, 1}, 2},       // 5 against 5: the smaller number
      {{-50, 0, 10, 10}, 2},     // left of the page: clamped to the first column
      {{500, 500, 3, 3}, 5},     // beyond the page: the last pixel
  };
  for (const Case& c : cases) {
    // The result pairs a rectangle with the balloon's number. The last argument selects the
    // vertical rectangle and leaves the choice of balloon alone.
    const auto found = dominant_label_record(index, c.block, false);
    ASSERT_TRUE(found.has_value()) << c.block.x;
    EXPECT_EQ(found->second, *c.balloon) << c.block.x;
    EXPECT_EQ(found->first, index.areas.at(*c.balloon).horizontal);
    EXPECT_EQ(dominant_label_record(index, c.block, true)->first, index.areas.at(*c.balloon).vertical);
  }
  // A mask without balloons and a mask without pixels both give no result, even though a block
  // outside the page is otherwise clamped onto it.
  const BubbleIndex empty = build_bubble_index(blank(10, 10));
  EXPECT_TRUE(empty.areas.empty());
  EXPECT_FALSE(dominant_label_record(empty, {0, 0, 10, 10}, false));
  EXPECT_FALSE(dominant_label_record(build_bubble_index(blank(0, 0)), {0, 0, 10, 10}, false));
}

// Brute force: distance of every pixel to every non-zero pixel.
std::vector<std::uint8_t> brute_distance(const std::vector<std::uint8_t>& image, int w, int h) {
  std::vector<std::uint8_t> out(image.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // -1 stands for "no non-zero pixel seen", because 0 is a real distance: that of a non-zero
      // pixel to itself.
      long best = -1;
      for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u)
          if (image[std::size_t(v) * w + u]) {
            const long d = long(u - x) * (u - x) + long(v - y) * (v - y);
            if (best < 0 || d < best) best = d;
          }
      // Rounds the root up to a whole number: a diagonal neighbour has the squared distance 2 and
      // gets 2, as 1 × 1 is still too small. An image of zeros gives 255 throughout.
      long r = 0;
      while (best >= 0 && r * r < best) ++r;
      out[std::size_t(y) * w + x] = best < 0 ? 255 : static_cast<std::uint8_t>(std::min(r, 255L));
    }
  return out;
}

// The largest rectangle of pixels at least t deep inside the balloon, by trying all rectangles.
long brute_largest_area(const BubbleMask& mask, std::uint8_t n, int t) {
  const int w = int(mask.width), h = int(mask.height);
  // The frame of one pixel makes the page edge count as outside, so a balloon pixel in column 0
  // has depth 1. Balloon pixels are 0 here and all others 255, which turns distance to non-zero
  // into depth inside the balloon.
  std::vector<std::uint8_t> framed(std::size_t(w + 2) * (h + 2), 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (mask.at(x, y) == n) framed[std::size_t(y + 1) * (w + 2) + x + 1] = 0;
  const auto d = brute_distance(framed, w + 2, h + 2);
  auto ok = [&](int x, int y) { return mask.at(x, y) == n && d[std::size_t(y + 1) * (w + 2) + x + 1] >= t; };
  long best = 0;
  // x1 and y1 are exclusive. The cost grows steeply with the mask's sides, which is why the random
  // masks stay at 16 pixels or less.
  for (int y0 = 0; y0 < h; ++y0)
    for (int x0 = 0; x0 < w; ++x0)
      for (int y1 = y0 + 1; y1 <= h; ++y1)
        for (int x1 = x0 + 1; x1 <= w; ++x1) {
          bool all = true;
          for (int y = y0; y < y1 && all; ++y)
            for (int x = x0; x < x1 && all; ++x) all = ok(x, y);
          if (all) best = std::max(best, long(x1 - x0) * (y1 - y0));
        }
  return best;
}

TEST(BubbleIndex, AgreesWithBruteForceOnRandomMasks) {
  // The fixed seed repeats the same masks on each run, so a reported trial number can be
  // reproduced.
  std::mt19937 random(7);
  for (int trial = 0; trial < 40; ++trial) {
    const int w = 4 + int(random() % 13), h = 4 + int(random() % 13);
    std::vector<std::uint8_t> image(std::size_t(w) * h);
    for (auto& p : image) p = random() % 4 == 0 ? 1 : 0;
    EXPECT_EQ(distance_to_nonzero(image, w, h), brute_distance(image, w, h)) << "trial " << trial;

    // A blob balloon: random disc unions clipped to the mask, with a one-pixel border.
    BubbleMask mask = blank(w, h);
    for (int disc = 0; disc < 3; ++disc) {
      const int cx = int(random() % w), cy = int(random() % h), r = 1 + int(random() % 5);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) mask.pixels[std::size_t(y) * w + x] = 1;
    }
    const RectF bounds{0, 0, float(w), float(h)};
    const RectF rect = inner_text_rect(mask, 1, bounds, false);
    if (std::count(mask.pixels.begin(), mask.pixels.end(), 1) == 0) continue;
    // The winning margin m gives threshold t; the rectangle is as large as the brute force's at some margin
    // and lies wholly inside the balloon.
    for (int y = int(rect.y); y < int(rect.y + rect.height); ++y)
      for (int x = int(rect.x); x < int(rect.x + rect.width); ++x) ASSERT_EQ(mask.at(x, y), 1) << "trial " << trial;
    // Sides of 4 to 16 give m0 of 1 or 2. A shorter side of 16 has 1.92, rounded to 2, and the
    // margins 2, 1, 1, 0, 1, 0.
    const int m0 = std::clamp(int(std::round(std::min(w, h) * 0.12)), 1, 255);
    const int margins[] = {m0, std::min(3 * m0, 255) / 4, m0 / 2, m0 / 4, 1, 0};
    long expected = 0;
    // The first margin that leaves any rectangle wins, even if a smaller one would give a larger
    // area. Margins 0 and 1 both mean depth 1, that is, any balloon pixel.
    for (int m : margins) {
      expected = brute_largest_area(mask, 1, m <= 1 ? 1 : m);
      if (expected > 0) break;
    }
    // Areas are compared and not positions, as several rectangles can tie for the largest.
    EXPECT_EQ(long(rect.width * rect.height), expected) << "trial " << trial;
  }
}

}  // namespace
}  // namespace velumi::renderer
