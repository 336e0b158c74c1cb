/*
 * Checks how a font size is chosen for text in a rectangle, and in a balloon whose mask bounds the
 * rendered sprite. The page size gives the limits, the area gives the first size to try, and the
 * search lays the text out at several sizes until it settles on one. A fake layout that grows in
 * step with the size gives exact answers and counts calls, while one test uses the default layout
 * on a real font.
 */
#include "app/renderer/font_size_fitting.h"

#include <gtest/gtest.h>

#include "renderer/font/font_loading.h"
#include "renderer/testing/test_fonts.h"

namespace velumi::app {
namespace {

using renderer::LayoutRequest;
using renderer::PlacedSprite;
using renderer::RectF;
using renderer::TextLayout;

// A layout k·size wide and size high, counting its calls.
struct FakeLayout {
  float k = 5;
  int calls = 0;
  std::vector<float> sizes;
  // The returned function points back to this object, so the object must outlive it and stay in
  // place. The request has to carry a size by the time it is called.
  LayoutFunction function() {
    return [this](const LayoutRequest& request, std::string_view) -> Result<TextLayout> {
      ++calls;
      const float size = *request.font_size;
      sizes.push_back(size);
      return TextLayout{{}, k * size, size, size};
    };
  }
};

TEST(FontSizeFitting, PageLimits) {
  struct Case {
    float w, h, base, minimum, floor;
    RectF area;
    float first;
  } cases[] = {
      {1800, 1200, 20, 20, 21, {0, 0, 200, 100}, 45},
      {1800, 1200, 20, 20, 21, {0, 0, 10, 10}, 21},
      {800, 600, 12, 12, 13, {0, 0, 1000, 1000}, 72},
      {4000, 3000, 28, 28, 29, {0, 0, 10, 10}, 29},
      {1800, 1200, 20, 20, 21, {0, 0, NAN, 100}, 45},
  };
  // The floor is one above the minimum in each row, and a 10 × 10 area starts at that floor, 21 or
  // 29. A NaN width gives 45, the same as a width of 200, so it must not spread into the result.
  for (const Case& c : cases) {
    const auto limits = PageSizeLimits::for_page(c.w, c.h);
    EXPECT_FLOAT_EQ(limits.base_size, c.base) << c.w;
    EXPECT_FLOAT_EQ(limits.minimum_size, c.minimum) << c.w;
    EXPECT_FLOAT_EQ(limits.size_floor, c.floor) << c.w;
    EXPECT_FLOAT_EQ(limits.first_size(c.area), c.first) << c.w << " " << c.area.width;
  }
}

TEST(FontSizeFitting, PlainSearch) {
  const auto limits = PageSizeLimits::for_page(1800, 1200);
  struct Case {
    float k;
    RectF area;
    std::optional<float> style;
    float size;
  } cases[] = {
      {5, {0, 0, 200, 100}, {}, 40},   // 45 overflows, 20 fits, the search lands on 40
      {1, {0, 0, 200, 100}, {}, 45},   // the first size fits
      {5, {0, 0, 10, 10}, {}, 20},     // nothing fits: the minimum, overflowing
      {5, {0, 0, 200, 100}, 0.0f, 1},  // a style size is used as is, at least 1
      {5, {0, 0, 10, 10}, 40.0f, 40},
      {5, {0, 0, 130, 100}, {}, 26},
  };
  for (const Case& c : cases) {
    // A new fake per row starts the count at zero, so the limit of 8 layouts holds for one search.
    // With k = 5 and a width of 130 the answer is 26, since 5 · 26 = 130.
    FakeLayout fake{c.k};
    auto layout = fit_plain({}, "text", c.style, c.area, limits, fake.function());
    ASSERT_TRUE(layout);
    EXPECT_FLOAT_EQ(layout->font_size, c.size) << c.k << " " << c.area.width;
    EXPECT_LE(fake.calls, 8);
  }
}

TEST(FontSizeFitting, PlainSearchOnRealFont) {
  renderer::FontDatabase db;
  auto font = renderer::load_font_faces(db, testing::test_font_bytes("abc.ttf"));
  ASSERT_TRUE(font);
  LayoutRequest request;
  // The request points into `font`, which has to outlive both searches.
  request.font = &*font;
  const auto limits = PageSizeLimits::for_page(1800, 1200);
  auto small = fit_plain(request, "abc", {}, {0, 0, 10, 10}, limits);
  ASSERT_TRUE(small);
  EXPECT_FLOAT_EQ(small->font_size, 20);
  EXPECT_GT(small->height, 10);
  auto roomy = fit_plain(request, "abc", {}, {0, 0, 400, 300}, limits);
  ASSERT_TRUE(roomy);
  EXPECT_LE(roomy->width, 400);
  EXPECT_GE(roomy->font_size, 20);
}

// Marks the top left bw × bh pixels with 1, the value the tests pass on as the balloon to check.
// The balloon must fit in the mask, since nothing here checks bounds.
renderer::BubbleIndex index_with_balloon(std::uint32_t w, std::uint32_t h, int bw, int bh) {
  renderer::BubbleMask mask{w, h, std::vector<std::uint8_t>(std::size_t{w} * h, 0)};
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x) mask.pixels[std::size_t(y) * w + x] = 1;
  return renderer::build_bubble_index(std::move(mask));
}

TEST(FontSizeFitting, ContainmentIgnoresFaintPixels) {
  const auto index = index_with_balloon(20, 20, 10, 10);
  struct Case {
    float x, y;
    std::uint8_t alpha;
    bool leaves;
  } cases[] = {
      {10, 0, 8, false},  {10, 0, 9, true}, {9, 9, 255, false}, {9.6f, 0, 255, true},
      {-1, 0, 255, true}, {0, 19, 9, true}, {25, 0, 9, true},
  };
  for (const Case& c : cases) {
    // The balloon covers 0 to 9 on both axes. At x = 10, alpha 8 is ignored and alpha 9 counts; x
    // = 9.6 counts as column 10. Positions off the mask, such as -1 and 25, count as leaving too.
    PlacedSprite placed{{1, 1, {0, 0, 0, c.alpha}}, c.x, c.y};
    EXPECT_EQ(sprite_leaves_balloon(placed, index, 1), c.leaves) << c.x << "," << c.y << " alpha " << int(c.alpha);
  }
}

TEST(FontSizeFitting, BalloonSearchKeepsTheSpriteInside) {
  // The balloon is 80 × 60 at the origin; the area 200 × 100 is larger, so the balloon limits the size:
  // a layout 2s × s placed at the origin stays inside up to s = 40.
  const auto index = index_with_balloon(300, 200, 80, 60);
  const auto limits = PageSizeLimits::for_page(1800, 1200);
  FakeLayout fake{2};
  int renders = 0;
  const SpriteRenderer render = [&](const TextLayout& layout) -> Result<PlacedSprite> {
    ++renders;
    // Each pixel is opaque, so the whole rectangle must lie in the balloon. The first size, 45,
    // fits the area at 90 × 45 but is wider than the balloon's 80.
    const auto w = static_cast<std::uint32_t>(layout.width), h = static_cast<std::uint32_t>(layout.height);
    return PlacedSprite{{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)}, 0, 0};
  };
  auto chosen = fit_in_balloon({}, "text", {}, {0, 0, 200, 100}, limits, index, 1, render, fake.function());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->sprite.width, 80u);
  EXPECT_EQ(chosen->sprite.height, 40u);
  EXPECT_LE(fake.calls, 8);
  EXPECT_LE(renders, 8);

  // A style size renders once, inside or not.
  fake.calls = renders = 0;
  auto styled = fit_in_balloon({}, "text", 70.0f, {0, 0, 200, 100}, limits, index, 1, render, fake.function());
  ASSERT_TRUE(styled);
  EXPECT_EQ(styled->sprite.width, 140u);
  EXPECT_EQ(renders, 1);

  // Rendering errors end the search.
  const SpriteRenderer failing = [](const TextLayout&) -> Result<PlacedSprite> { return fail("no surface"); };
  // Even size 20 gives 40 × 20, larger than this area, yet the text is still rendered and the
  // renderer's error comes back unchanged.
  auto failed = fit_in_balloon({}, "text", {}, {0, 0, 20, 10}, limits, index, 1, failing, fake.function());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "no surface");
}

}  // namespace
}  // namespace velumi::app
