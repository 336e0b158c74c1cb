// Padded text-block rectangles, the crop, mask refinement and text-line
// image extraction, on hand-made blocks and pages.

#include <cmath>
#include <gtest/gtest.h>

#include "ml/comic_text_detector/refine_mask.h"
#include "ml/text_block/line_images.h"
#include "ml/text_block/mask_rect.h"

namespace velumi::ml {
namespace {

using core::TextDirection;

TextBlock box(float x, float y, float w, float h) {
  TextBlock b;
  b.x = x, b.y = y, b.width = w, b.height = h;
  return b;
}

TextBlock ctd(TextBlock b, std::optional<TextDirection> direction = TextDirection::horizontal) {
  b.detector = "ctd";
  b.source_direction = direction;
  return b;
}

TextBlock with_quad(TextBlock b, LineQuad q) {
  b.line_polygons = std::vector<LineQuad>{q};
  return b;
}

LineQuad rect_quad(float x0, float y0, float x1, float y1) { return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }

TEST(TextBlockMaskRect, MarginsAndClampingTable) {
  TextBlock font50 = ctd(box(100, 100, 50, 20));
  font50.detected_font_size_px = 50;
  TextBlock rotated = with_quad(ctd(box(20, 20, 10, 5)), rect_quad(20, 20, 30, 25));
  rotated.rotation_deg = 90;
  struct Row {
    const char* name;
    std::uint32_t w, h;
    TextBlock block;
    MaskRect expected;
  } rows[] = {
      {"other detector, plain box", 100, 100, box(10.25f, 20.5f, 30, 40), {10, 20, 41, 61}},
      {"ctd horizontal", 100, 100, ctd(box(10.25f, 20.5f, 30, 40)), {6, 15, 44, 66}},
      {"ctd without direction", 100, 100, ctd(box(10.25f, 20.5f, 30, 40), std::nullopt), {6, 15, 44, 66}},
      {"ctd vertical", 100, 100, ctd(box(10.25f, 20.5f, 30, 40), TextDirection::vertical), {4, 16, 46, 65}},
      {"other detector with a quad inside", 100, 100,
       with_quad(box(10.25f, 20.5f, 30, 40), rect_quad(15, 25, 35, 55)), {6, 15, 44, 66}},
      {"font size 50: margins 6 and 9", 1000, 1000, font50, {94, 91, 156, 129}},
      {"font size 50 quad widened by 5", 1000, 1000, with_quad(font50, rect_quad(100, 100, 150, 120)),
       {94, 86, 156, 134}},
      {"zero-size ctd box", 100, 100, ctd(box(50, 50, 0, 0)), {48, 48, 52, 52}},
      {"zero-size other box", 100, 100, box(50, 50, 0, 0), {50, 50, 51, 51}},
      {"horizontal ctd quad widens by 3", 100, 100, with_quad(ctd(box(0, 0, 10, 5)), rect_quad(0, 0, 10, 5)),
       {0, 0, 12, 10}},
      {"vertical ctd quad does not widen", 100, 100,
       with_quad(ctd(box(0, 0, 10, 5), TextDirection::vertical), rect_quad(0, 0, 10, 5)), {0, 0, 12, 7}},
      {"rotation 90 widens along x", 100, 100, rotated, {15, 18, 35, 27}},
      {"past the bottom-right edge", 100, 100, box(90, 90, 30, 30), {90, 90, 100, 100}},
      {"margin above and left of the image", 100, 100, ctd(box(1, 1, 10, 10)), {0, 0, 13, 13}},
      // A box starting beyond the image keeps one pixel inside it.
      {"box starting past the right edge", 100, 100, box(150, 120, 10, 10), {99, 99, 100, 100}},
      {"NaN box", 100, 100, box(NAN, NAN, 10, 10), {0, 0, 1, 1}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(text_block_mask_rect(row.w, row.h, row.block), row.expected) << row.name;
  EXPECT_EQ(text_block_mask_rect(0, 10, box(0, 0, 5, 5)), MaskRect{});
}

TEST(TextBlockMaskRect, CropKeepsFormatAndNeverWraps) {
  Image page = Image::zeros(100, 50, PixelFormat::rgba8);
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>(i % 251);
  Image cut = crop_text_block(page, box(10.25f, 20.5f, 30, 10));
  EXPECT_EQ(cut.format, PixelFormat::rgba8);
  EXPECT_EQ(cut.width, 31u);
  EXPECT_EQ(cut.height, 11u);
  EXPECT_EQ(cut.pixel(0, 0)[0], page.pixel(10, 20)[0]);
  EXPECT_EQ(cut.pixel(30, 10)[3], page.pixel(40, 30)[3]);
  Image edge = crop_text_block(page, box(500, 20, 10, 10));
  EXPECT_EQ(edge.width, 1u);
  EXPECT_EQ(edge.height, 10u);
}

Image gray(std::uint32_t w, std::uint32_t h, std::uint8_t value = 0) {
  Image image = Image::zeros(w, h, PixelFormat::gray8);
  std::fill(image.pixels.begin(), image.pixels.end(), value);
  return image;
}

int count_set(const Image& mask) {
  return static_cast<int>(std::count_if(mask.pixels.begin(), mask.pixels.end(), [](auto v) { return v != 0; }));
}

TEST(RefineMask, ThresholdDiamondAndClipping) {
  using comic_text_detector::refine_mask;
  const Image page = Image::zeros(40, 40, PixelFormat::rgb8);
  // No blocks: nothing, even where the soft mask is full.
  EXPECT_EQ(count_set(refine_mask(page, gray(40, 40, 255), {})), 0);

  std::vector<TextBlock> blocks{box(5, 5, 30, 30)};  // plain box: rectangle 5 … 34
  Image soft = gray(40, 40);
  soft.pixel(20, 20)[0] = 61;   // text: the 13-pixel diamond
  soft.pixel(10, 20)[0] = 60;   // background
  soft.pixel(2, 2)[0] = 255;    // outside every rectangle: dropped
  soft.pixel(5, 30)[0] = 200;   // on the rectangle's left edge: half a diamond
  Image refined = refine_mask(page, soft, blocks);
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx)
      EXPECT_EQ(refined.pixel(20 + dx, 20 + dy)[0], std::abs(dx) + std::abs(dy) <= 2 ? 255 : 0) << dx << "," << dy;
  EXPECT_EQ(refined.pixel(10, 20)[0], 0);
  EXPECT_EQ(refined.pixel(2, 2)[0], 0);
  EXPECT_EQ(refined.pixel(4, 30)[0], 0);
  EXPECT_EQ(refined.pixel(5, 30)[0], 255);
  EXPECT_EQ(refined.pixel(7, 30)[0], 255);
  // 13 pixels of the centre diamond and the 9 of the clipped one (columns 5 … 7).
  EXPECT_EQ(count_set(refined), 13 + 9);
}

// R = x / 2, G = y, B = 7. Bilinear sampling and the warp's truncation may
// take one off a value (R is a staircase: up to 1.5).
Image gradient_page(std::uint32_t w, std::uint32_t h) {
  Image page = Image::zeros(w, h, PixelFormat::rgba8);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = page.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x / 2), p[1] = static_cast<std::uint8_t>(y), p[2] = 7, p[3] = 255;
    }
  return page;
}

TEST(TextLineImages, SizesOrientationAndFallbacks) {
  const Image page = gradient_page(400, 200);
  const LineQuad line = rect_quad(100, 50, 300, 90);

  // Without quads: the padded crop in the page's format.
  auto plain = extract_text_line_images(page, box(100, 50, 200, 40));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].format, PixelFormat::rgba8);
  EXPECT_EQ(plain[0].width, 200u);

  auto horizontal = extract_text_line_images(page, with_quad(box(100, 50, 200, 40), line));
  ASSERT_EQ(horizontal.size(), 1u);
  const Image& h = horizontal[0];
  EXPECT_EQ(h.format, PixelFormat::rgb8);
  EXPECT_EQ(h.width, 200u);
  EXPECT_EQ(h.height, 40u);
  // Output (x, y) samples crop point (x · 200/199, y · 40/39): corner 2 lands on (199, 39).
  for (std::uint32_t y = 0; y < 38; y += 5)
    for (std::uint32_t x = 0; x < 198; x += 13) {
      const double sx = 100 + x * 200.0 / 199, sy = 50 + y * 40.0 / 39;
      EXPECT_NEAR(h.pixel(x, y)[0], sx / 2, 1.6) << x << "," << y;
      EXPECT_NEAR(h.pixel(x, y)[1], sy, 1.01) << x << "," << y;
      EXPECT_NEAR(h.pixel(x, y)[2], 7, 1);
    }

  // ctd, horizontal: widened by 3 above and below.
  auto widened = extract_text_line_images(page, with_quad(ctd(box(100, 50, 200, 40)), line));
  ASSERT_EQ(widened.size(), 1u);
  EXPECT_EQ(widened[0].width, 200u);
  EXPECT_EQ(widened[0].height, 46u);
  EXPECT_NEAR(widened[0].pixel(0, 0)[1], 47, 1);

  // Vertical: 200 × 40 before the turn, 40 × 200 after; the line's top-left
  // ends at the bottom-left.
  auto vertical = extract_text_line_images(page, with_quad(ctd(box(100, 50, 200, 40), TextDirection::vertical), line));
  ASSERT_EQ(vertical.size(), 1u);
  EXPECT_EQ(vertical[0].width, 40u);
  EXPECT_EQ(vertical[0].height, 200u);
  EXPECT_EQ(vertical[0].pixel(0, 199)[0], 50);
  EXPECT_EQ(vertical[0].pixel(0, 199)[1], 50);

  // Other spellings of the detector do not widen.
  for (const char* name : {"CTD", "ctd ", "ct"}) {
    TextBlock b = with_quad(ctd(box(100, 50, 200, 40)), line);
    b.detector = name;
    EXPECT_EQ(extract_text_line_images(page, b)[0].height, 40u) << name;
  }

  // Skipped quads give the fallback: outside the page, coinciding midpoints,
  // and a near-degenerate sliver that would ask for a 20000-pixel line.
  for (LineQuad q : {rect_quad(500, 300, 600, 350), LineQuad{{{100, 50}, {300, 90}, {100, 50}, {300, 90}}},
                     rect_quad(100, 50, 300, 50.01f)}) {
    auto images = extract_text_line_images(page, with_quad(box(100, 50, 200, 40), q));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].format, PixelFormat::rgba8);
  }
}

}  // namespace
}  // namespace velumi::ml
