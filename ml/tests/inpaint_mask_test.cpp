// The inpainting masks: growth radii, binarisation, the bubble-size guard,
// growth kept on the block's balloon, label ties, dilation against a
// brute-force square, part boxes in scan order, and builders whose result
// does not depend on the order of the blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ml/inpainting/inpaint_mask.h"

namespace velumi::ml::inpainting {
namespace {

image::DecodedImage grey(std::uint32_t w, std::uint32_t h, std::uint8_t value = 0) {
  return filled_image(w, h, image::kGrey8, value);
}

std::uint8_t& px(image::DecodedImage& g, std::uint32_t x, std::uint32_t y) { return g.pixels[std::size_t(y) * g.width + x]; }

// Clipped to the image.
void fill(image::DecodedImage& g, CropWindow r, std::uint8_t value) {
  for (std::uint32_t y = r.y0; y < std::min(r.y1, g.height); ++y)
    for (std::uint32_t x = r.x0; x < std::min(r.x1, g.width); ++x) px(g, x, y) = value;
}

TextBlock box(float x, float y, float w, float h, std::optional<float> font = std::nullopt) {
  TextBlock b;
  b.x = x, b.y = y, b.width = w, b.height = h, b.detected_font_size_px = font;
  return b;
}

// The square dilation, one pixel at a time.
image::DecodedImage brute_dilation(const image::DecodedImage& m, std::uint32_t r) {
  image::DecodedImage out = grey(m.width, m.height);
  const int ri = int(r);
  for (int y = 0; y < int(m.height); ++y)
    for (int x = 0; x < int(m.width); ++x)
      for (int dy = -ri; dy <= ri; ++dy)
        for (int dx = -ri; dx <= ri; ++dx) {
          const int sx = x + dx, sy = y + dy;
          if (sx >= 0 && sy >= 0 && sx < int(m.width) && sy < int(m.height) &&
              m.pixels[std::size_t(sy) * m.width + sx])
            out.pixels[std::size_t(y) * m.width + x] = 255;
        }
  return out;
}

TEST(InpaintMask, GrowthRadii) {
  struct Row {
    float size, factor;
    std::uint32_t lower, upper, expected;
  };
  const Row rows[] = {
      {30, 0.16f, 2, 8, 5},  {10, 0.16f, 2, 8, 2},  {100, 0.16f, 2, 8, 8}, {12, 0.16f, 2, 8, 2},
      {1, 0.35f, 2, 6, 2},   {40, 0.35f, 2, 6, 6},  {10, 0.35f, 2, 6, 4},  {30, 0.22f, 3, 12, 7},
      {1e9f, 0.45f, 3, 8, 8}, {std::nanf(""), 0.16f, 2, 8, 2}, {-50, 0.16f, 2, 8, 2},
  };
  for (const Row& row : rows)
    EXPECT_EQ(growth_radius(row.size, row.factor, row.lower, row.upper), row.expected) << row.size;

  // Through the builder: one lettering pixel in a block with no balloon under
  // it grows into a square of side 2r + 1.
  struct BlockRow {
    TextBlock block;
    std::uint32_t radius;
  };
  const BlockRow blocks[] = {
      {box(90, 90, 20, 20, 30.0f), 5},
      {box(90, 90, 20, 20, 10.0f), 2},
      {box(90, 90, 20, 20, 100.0f), 8},
      {box(80, 94, 40, 12), 2},
  };
  for (const BlockRow& row : blocks) {
    image::DecodedImage segment = grey(200, 200);
    px(segment, 100, 100) = 255;
    const image::DecodedImage out = build_inpaint_mask(segment, grey(200, 200), std::span(&row.block, 1));
    image::DecodedImage expected = grey(200, 200);
    fill(expected, {100 - row.radius, 100 - row.radius, 101 + row.radius, 101 + row.radius}, 255);
    EXPECT_EQ(out, expected) << row.radius;
  }
}

TEST(InpaintMask, BinarisationAndGuards) {
  // 127 counts as nothing, 128 as lettering; without blocks a part is grown
  // by at least 2 pixels. The bubble image's format does not matter, its size does.
  image::DecodedImage segment = grey(20, 20);
  px(segment, 5, 5) = 127;
  EXPECT_EQ(build_inpaint_mask(segment, grey(20, 20), {}), grey(20, 20));
  px(segment, 12, 12) = 128;
  image::DecodedImage grown = grey(20, 20);
  fill(grown, {10, 10, 15, 15}, 255);
  EXPECT_EQ(build_inpaint_mask(segment, grey(20, 20), {}), grown);
  EXPECT_EQ(build_flux2_inpaint_mask(segment, filled_image(20, 20, image::kRgba8, 0), {}).pixels.size(), 400u);

  // A bubble image of another size: the binarised segment mask, no growth.
  const TextBlock block = box(0, 0, 20, 20, 30.0f);
  image::DecodedImage binary = grey(20, 20);
  px(binary, 12, 12) = 255;
  EXPECT_EQ(build_inpaint_mask(segment, grey(20, 21), std::span(&block, 1)), binary);
  EXPECT_EQ(build_flux2_inpaint_mask(segment, grey(21, 20), std::span(&block, 1)), binary);

  // Colour masks are turned grey first.
  image::DecodedImage rgb = filled_image(2, 1, image::kRgb8, 0);
  rgb.pixels = {255, 255, 255, 0, 0, 200};
  EXPECT_EQ(binarize_mask(rgb).pixels, (std::vector<std::uint8_t>{255, 0}));
}

TEST(InpaintMask, GrowthStaysOnTheBlocksBalloon) {
  // Balloon 3 on the left half, balloon 7 on the right; lettering mostly in 3.
  image::DecodedImage bubbles = grey(60, 40);
  fill(bubbles, {0, 0, 30, 40}, 3);
  fill(bubbles, {30, 0, 60, 40}, 7);
  image::DecodedImage segment = grey(60, 40);
  fill(segment, {20, 18, 30, 22}, 255);  // 40 pixels in balloon 3
  fill(segment, {30, 18, 32, 22}, 255);  // 8 pixels in balloon 7
  const TextBlock block = box(15, 10, 22, 20, 30.0f);
  const image::DecodedImage out = build_inpaint_mask(segment, bubbles, std::span(&block, 1));
  // Balloon 3 grows by 5; the pixels of balloon 7 are leftovers grown by
  // round(0.35 × 2) → 2 within balloon 7 only.
  image::DecodedImage expected = grey(60, 40);
  fill(expected, {15, 13, 30, 27}, 255);
  fill(expected, {30, 16, 34, 24}, 255);
  EXPECT_EQ(out, expected);

  // A tie between two balloons: the larger label wins.
  image::DecodedImage tie = grey(60, 40);
  fill(tie, {28, 18, 32, 22}, 255);
  EXPECT_EQ(dominant_bubble_label(tie, bubbles, {0, 0, 60, 40}), 7);
  EXPECT_EQ(dominant_bubble_label(tie, bubbles, {0, 0, 30, 40}), 3);
  EXPECT_EQ(dominant_bubble_label(tie, grey(60, 40), {0, 0, 60, 40}), 0);

  // The generous builder takes the whole balloon inside the grown rectangle.
  const TextBlock small = box(20, 18, 10, 4, 30.0f);  // r = round(6.6) = 7
  const image::DecodedImage wide = build_flux2_inpaint_mask(segment, bubbles, std::span(&small, 1));
  image::DecodedImage wide_expected = grey(60, 40);
  fill(wide_expected, {13, 11, 30, 29}, 255);
  // Balloon 7's lettering is a leftover part of 2 × 4, grown by 3 within its
  // near box (holes filled), on balloon 7.
  fill(wide_expected, {30, 15, 35, 25}, 255);
  EXPECT_EQ(wide, wide_expected);
}

TEST(InpaintMask, DilationMatchesABruteForceSquare) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t w = 1 + rng() % 30, h = 1 + rng() % 30, r = rng() % 9;
    image::DecodedImage m = grey(w, h);
    for (auto& v : m.pixels) v = rng() % 23 == 0 ? 1 + rng() % 255 : 0;
    EXPECT_EQ(dilate_square(m, r), brute_dilation(m, r)) << w << "x" << h << " r " << r;
  }
}

TEST(InpaintMask, PartBoxesInScanOrder) {
  image::DecodedImage m = grey(12, 10);
  fill(m, {6, 1, 11, 8}, 255);  // a ring …
  fill(m, {7, 2, 10, 7}, 0);
  px(m, 8, 4) = 255;             // … with an island
  px(m, 1, 3) = 9;               // a lone pixel, first met after the ring
  px(m, 2, 4) = 9;               // joined diagonally
  fill(m, {0, 9, 12, 10}, 1);    // the bottom row
  EXPECT_EQ(mask_component_boxes(m), (std::vector<CropWindow>{{6, 1, 11, 8}, {1, 3, 3, 5}, {8, 4, 9, 5}, {0, 9, 12, 10}}));
  EXPECT_TRUE(mask_component_boxes(grey(5, 5)).empty());
}

TEST(InpaintMask, BlockOrderNeverChangesTheResult) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t w = 120, h = 90;
    image::DecodedImage bubbles = grey(w, h);
    for (std::uint8_t label = 1; label <= 4; ++label) {
      const std::uint32_t x = std::uint32_t(rng() % 90), y = std::uint32_t(rng() % 60);
      fill(bubbles, {x, y, x + 10 + std::uint32_t(rng() % 30), y + 10 + std::uint32_t(rng() % 30)}, label);
    }
    image::DecodedImage segment = grey(w, h);
    for (int i = 0; i < 30; ++i) {
      const std::uint32_t x = std::uint32_t(rng() % 115), y = std::uint32_t(rng() % 85);
      fill(segment, {x, y, x + 1 + std::uint32_t(rng() % 5), y + 1 + std::uint32_t(rng() % 5)}, std::uint8_t(100 + rng() % 156));
    }
    std::vector<TextBlock> blocks;
    for (int i = 0; i < 6; ++i)
      blocks.push_back(box(float(rng() % 100), float(rng() % 70), float(5 + rng() % 40), float(5 + rng() % 30),
                           rng() % 2 ? std::optional<float>(float(5 + rng() % 60)) : std::nullopt));
    const image::DecodedImage first = build_inpaint_mask(segment, bubbles, blocks);
    const image::DecodedImage first_wide = build_flux2_inpaint_mask(segment, bubbles, blocks);
    EXPECT_TRUE(std::ranges::all_of(first.pixels, [](std::uint8_t v) { return v == 0 || v == 255; }));
    for (int shuffle = 0; shuffle < 3; ++shuffle) {
      std::shuffle(blocks.begin(), blocks.end(), rng);
      EXPECT_EQ(build_inpaint_mask(segment, bubbles, blocks), first) << round;
      EXPECT_EQ(build_flux2_inpaint_mask(segment, bubbles, blocks), first_wide) << round;
    }
  }
}

}  // namespace
}  // namespace velumi::ml::inpainting
