#include "base/tests/missing_environment.h"
#include "renderer/layout/text_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "renderer/font/font_loading.h"
#include "renderer/testing/test_fonts.h"

namespace velumi::renderer {
namespace {

using velumi::testing::kDejaVu;

// Square test fonts: every glyph is the box (50, 0)–(450, 700) in 1000 units, advancing 500;
// ascent 800, descent −200. At size 100 a glyph's ink is x 5..45, y 0..70 above the baseline.
class Layout : public ::testing::Test {
 protected:
  Font square() {
    auto font = load_font_faces(db_, testing::test_font_bytes("abc.ttf"));
    EXPECT_TRUE(font) << font.error().to_string();
    return *font;
  }
  FontDatabase db_;
};

TEST(LayoutBreaking, ChoosesLinesOverTheWholeParagraph) {
  struct Case {
    std::vector<float> widths;
    std::vector<float> hyphens;
    float limit;
    std::vector<std::size_t> starts;
  } cases[] = {
      {{40, 40, 40}, {0, 0, 0}, 100, {0, 1}},        // both splits cost the same: the first found wins
      {{150, 30}, {0, 0}, 100, {0, 1}},               // a long word overflows alone
      {{150, 30, 30}, {0, 0, 0}, 100, {0, 1}},        // the next words go to a new line
      {{45, 45}, {0, 0}, 100, {0}},                   // two words that fit share a line
      {{40, 40, 40}, {0, 0, 0}, INFINITY, {0}},       // no usable limit: one line
      {{40, 40, 40}, {0, 0, 0}, 0, {0}},
      {{50, 50, 50}, {0, 10, 0}, 100, {0, 1}},         // a hyphen costs: avoid ending a line on it
      {{}, {}, 100, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(break_paragraph(c.widths, c.hyphens, c.limit), c.starts) << c.widths.size() << " at " << c.limit;
}

TEST(LayoutBreaking, MergesVerticalMarks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"!!", "\u203C"},          {"??", "\u2047"},          {"?!", "\u2048"},
      {"!?", "\u2049"},          {"?!!", "?\u203C"},        {"!!!", "\u203C!"},
      {"!?!", "\u2049!"},        {"!??", "!\u2047"},        {"a!b?", "a!b?"},
      {"\uFF01\uFF01", "\u203C"}, {"\uFF1F\uFF01", "\u2048"}, {"!\uFF1F", "\u2049"},
      {"!", "!"},                {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_vertical_marks(c.in), c.out) << c.in;
}

TEST_F(Layout, InkOfSquareGlyphsStartsAtOneOne) {
  const Font font = square();
  LayoutRequest request;
  request.font = &font;
  auto layout = layout_size(request, "abc", 100);
  ASSERT_TRUE(layout) << layout.error().to_string();
  ASSERT_EQ(layout->lines.size(), 1u);
  EXPECT_FLOAT_EQ(layout->width, 142);  // ink 5..145, plus one pixel on each side
  EXPECT_FLOAT_EQ(layout->height, 72);
  EXPECT_FLOAT_EQ(layout->lines[0].x, -4);
  EXPECT_FLOAT_EQ(layout->lines[0].y, 71);  // baseline 80, ink top 10 moved to 1
  EXPECT_FLOAT_EQ(layout->lines[0].advance, 150);
  EXPECT_EQ(layout->lines[0].glyphs.size(), 3u);
  EXPECT_FLOAT_EQ(layout->font_size, 100);

  auto empty = layout_size(request, "", 30);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->lines.empty());
  EXPECT_EQ(empty->width, 0);
  EXPECT_EQ(empty->height, 0);
  EXPECT_EQ(empty->font_size, 30);
}

TEST_F(Layout, AlignsInTheBox) {
  const Font font = square();
  LayoutRequest request;
  request.font = &font;
  // Centred with a height limit: 72 high in 132 moves down 30.
  request.max_width = 300;
  request.max_height = 132;
  auto centred = layout_size(request, "a", 100);
  ASSERT_TRUE(centred);
  EXPECT_FLOAT_EQ(centred->height, 132);
  EXPECT_FLOAT_EQ(centred->lines[0].y, 71 + 30);
  EXPECT_FLOAT_EQ(centred->width, 42);               // the width stays the ink's
  EXPECT_FLOAT_EQ(centred->lines[0].x, -4);           // 42 − 50 < 0: no sideways move

  request.align = TextAlign::right;
  auto right = layout_size(request, "a", 100);
  ASSERT_TRUE(right);
  EXPECT_FLOAT_EQ(right->width, 300);
  EXPECT_FLOAT_EQ(right->lines[0].x, -4 + 250);
  EXPECT_FLOAT_EQ(right->height, 72);

  request.align = TextAlign::left;
  auto left = layout_size(request, "a", 100);
  ASSERT_TRUE(left);
  EXPECT_FLOAT_EQ(left->width, 300);
  EXPECT_FLOAT_EQ(left->lines[0].x, -4);
}

TEST_F(Layout, VerticalColumnsRunRightToLeft) {
  const Font font = square();
  LayoutRequest request;
  request.font = &font;
  request.vertical = true;
  auto layout = layout_size(request, "a\nb\nc", 100);
  ASSERT_TRUE(layout) << layout.error().to_string();
  ASSERT_EQ(layout->lines.size(), 3u);
  // Before the ink shift the columns sit at 2.5, 1.5 and 0.5 line heights (100).
  EXPECT_FLOAT_EQ(layout->lines[0].x - layout->lines[1].x, 100);
  EXPECT_FLOAT_EQ(layout->lines[1].x - layout->lines[2].x, 100);
  for (const LayoutLine& line : layout->lines) EXPECT_EQ(line.direction, ShapeDirection::top_to_bottom);

  const float width = layout->width;
  request.max_width = width + 80;
  request.align = TextAlign::right;
  auto right = layout_size(request, "a\nb\nc", 100);
  ASSERT_TRUE(right);
  EXPECT_FLOAT_EQ(right->width, width + 80);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(right->lines[i].x, layout->lines[i].x + 80);
  EXPECT_FLOAT_EQ(right->height, layout->height);

  // Merged marks: one glyph, and offsets refer to the rewritten text.
  auto marks = layout_size(request, "a!!", 100);
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->lines.size(), 1u);
  EXPECT_EQ(marks->lines[0].glyphs.size(), 2u);
  EXPECT_EQ(marks->lines[0].end, 4u);  // "a" + U+203C
}

TEST_F(Layout, BreaksAtTheWidthLimit) {
  const Font font = square();
  LayoutRequest request;
  request.font = &font;
  request.max_width = 120;
  request.max_height = 1000;
  // "aa-bb-cc" breaks after each hyphen: segments 150, 150, 100 wide at size 50.
  auto layout = layout_size(request, "aa-bb-cc", 50);
  ASSERT_TRUE(layout) << layout.error().to_string();
  ASSERT_EQ(layout->lines.size(), 3u);
  EXPECT_EQ(layout->lines[0].start, 0u);
  EXPECT_EQ(layout->lines[1].start, 3u);
  EXPECT_EQ(layout->lines[2].start, 6u);
  EXPECT_FLOAT_EQ(layout->lines[1].y - layout->lines[0].y, 50);  // line height = size
}

TEST_F(Layout, MandatoryBreaksKeepEmptyLines) {
  const Font font = square();
  LayoutRequest request;
  request.font = &font;
  auto layout = layout_size(request, "a\n\nb", 100);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->lines.size(), 3u);
  EXPECT_TRUE(layout->lines[1].glyphs.empty());
  EXPECT_FLOAT_EQ(layout->height, 272);  // two lines of 100 between the inks
}

TEST(LayoutScripts, SpacesAndMixedDirections) {
  if (!std::filesystem::exists(kDejaVu)) VELUMI_SKIP_MISSING_ENVIRONMENT() << "fonts-dejavu-core is needed";
  FontDatabase db;
  auto font = load_font_faces(db, testing::read_font_file(kDejaVu));
  ASSERT_TRUE(font);
  LayoutRequest request;
  request.font = &*font;

  auto spaces = layout_size(request, "   ", 40);
  ASSERT_TRUE(spaces);
  EXPECT_FALSE(spaces->lines.empty());
  EXPECT_EQ(spaces->width, 0);
  EXPECT_EQ(spaces->height, 0);

  const std::string text = "abc \u0645\u0631\u062D\u0628\u0627 def";  // an Arabic word inside Latin
  auto mixed = layout_size(request, text, 40);
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  ASSERT_EQ(mixed->lines.size(), 1u);
  const LayoutLine& line = mixed->lines[0];
  EXPECT_EQ(line.direction, ShapeDirection::left_to_right);
  // Visual order: the Latin word, then the Arabic glyphs last letter first, then the Latin word.
  ASSERT_FALSE(line.glyphs.empty());
  EXPECT_EQ(line.glyphs.front().cluster, 0u);
  EXPECT_EQ(line.glyphs.back().cluster, text.size() - 1);
  std::vector<std::uint32_t> arabic;
  for (const ShapedGlyph& glyph : line.glyphs)
    if (glyph.cluster >= 4 && glyph.cluster < 14) arabic.push_back(glyph.cluster);
  ASSERT_GE(arabic.size(), 2u);
  EXPECT_TRUE(std::is_sorted(arabic.rbegin(), arabic.rend()));
  EXPECT_GT(arabic.front(), arabic.back());
}

TEST_F(Layout, AutoSizeUsesTheRequestSize) {
  const Font font = square();
  LayoutRequest request;
  request.font = &font;
  request.font_size = 40;
  request.max_width = 10;  // overflowing is not its business
  auto layout = auto_size(request, "abc");
  ASSERT_TRUE(layout);
  EXPECT_FLOAT_EQ(layout->font_size, 40);
  EXPECT_FLOAT_EQ(layout->height, 0.7f * 40 + 2);
}

}  // namespace
}  // namespace velumi::renderer
