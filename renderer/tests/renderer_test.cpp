/*
 * Checks the drawing of a laid-out text into an RGBA sprite, from surface size to single pixels. A
 * layout is made for a font and a size, and Renderer::render draws it with options that must name
 * the same size. Most tests use a square test glyph whose edges fall on whole pixels, so expected
 * values can be worked out by hand. Others draw installed fonts and are skipped when those are
 * absent. The helpers for alpha, colouring and dilation are tested on small arrays of their own.
 */
#include "base/tests/missing_environment.h"
#include "renderer/render/renderer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "renderer/font/font_loading.h"
#include "renderer/font/freetype_face.h"
#include "renderer/testing/test_fonts.h"

namespace velumi::renderer {
namespace {

const std::filesystem::path kInter = "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf";
using velumi::testing::kDejaVu;

// Members are destroyed in reverse order, so the font goes before the database it was loaded from.
// A failed assertion in SetUp keeps the test body from running, and the tests can therefore use
// square_ without checking it.
class Rendering : public ::testing::Test {
 protected:
  void SetUp() override {
    auto font = load_font_faces(db_, testing::test_font_bytes("abc.ttf"));
    ASSERT_TRUE(font) << font.error().to_string();
    square_ = std::make_unique<Font>(*font);
  }
  // "a" of the square font at 100: ink exactly over pixels x 1..41, y 1..71 of a 42 × 72 layout.
  TextLayout square_a() {
    // The request holds just a pointer to the font, which must stay alive while the layout is
    // made.
    LayoutRequest request;
    request.font = square_.get();
    return *layout_size(request, "a", 100);
  }
  // The size repeats the 100 used by square_a, as it is passed separately to layout and drawing.
  // Tests that lay out at another size set font_size again.
  RenderOptions options() {
    RenderOptions o;
    o.font_size = 100;
    return o;
  }
  FontDatabase db_;
  std::unique_ptr<Font> square_;
};

TEST_F(Rendering, SurfaceSizesAndErrors) {
  // The margin is added on both sides and the sum rounded up: 10.2 + 2 × 2 = 14.2 gives 15,
  // whatever the supersampling, even 0. Negative and NaN sizes are reported as 0. A width of 3e9
  // passes by itself, but doubled it exceeds 32 bits. In the last case both sides shrink by one
  // factor: 10 × 0.1622 is about 1.6 and comes out as 2.
  struct Case {
    float width, height, margin;
    std::uint32_t supersample;
    std::string error;
    std::uint32_t out_width, out_height;
    std::optional<std::uint32_t> max_surface_side{};
  } cases[] = {
      {10.2f, 5, 2, 2, "", 15, 9},
      {10.2f, 5, 2, 7, "", 15, 9},
      {10.2f, 5, 2, 0, "", 15, 9},
      {0, 5, 0, 2, "invalid surface size 0x5", 0, 0},
      {-3, NAN, 0, 2, "invalid surface size 0x0", 0, 0},
      {3e9f, 5, 0, 2, "supersampled render surface width overflow", 0, 0},
      // A typed-in size of 100000 on a page of 250: drawn at 4 x 250 supersampled pixels.
      {100000, 100000, 0, 2, "", 500, 500, 1000},
      // Past Cairo's largest side, without a page: drawn just within it.
      {100000, 10, 0, 4, "", 16220, 2},
  };
  for (const Case& c : cases) {
    RenderOptions o = options();
    o.margin = c.margin;
    o.supersample = c.supersample;
    o.max_surface_side = c.max_surface_side;
    // The layout has no lines, so its stated width and height alone decide the size of the sprite.
    auto sprite = Renderer::render(TextLayout{{}, c.width, c.height, 10}, o);
    if (c.error.empty()) {
      ASSERT_TRUE(sprite) << sprite.error().to_string();
      EXPECT_EQ(sprite->width, c.out_width);
      EXPECT_EQ(sprite->height, c.out_height);
      // Four bytes per pixel with no padding between rows, which the index arithmetic in the other
      // tests relies on.
      EXPECT_EQ(sprite->rgba.size(), std::size_t{c.out_width} * c.out_height * 4);
    } else {
      ASSERT_FALSE(sprite) << c.width;
      EXPECT_EQ(sprite.error().to_string(), c.error);
    }
  }
}

// Beyond its surface bound the whole drawing is scaled, not cut: the square
// "a" (ink over x 1..41, y 1..71 of 42 x 72) drawn within a side of 72
// supersampled pixels comes out at half size with the same ink.
TEST_F(Rendering, ASpriteBeyondItsBoundIsDrawnSmallerNotCut) {
  RenderOptions o = options();
  o.max_surface_side = 72;
  auto sprite = Renderer::render(square_a(), o);
  ASSERT_TRUE(sprite) << sprite.error().to_string();
  ASSERT_EQ(sprite->width, 21u);
  ASSERT_EQ(sprite->height, 36u);
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return sprite->rgba[(std::size_t{y} * sprite->width + x) * 4 + 3]; };
  // At half size the ink spans x 0.5 to 20.5 and y 0.5 to 35.5. The loops stay more than a pixel
  // inside that, where partial coverage at the edges cannot matter, while row 0 is just half
  // covered and must not be opaque.
  for (std::uint32_t y = 2; y < 34; ++y)
    for (std::uint32_t x = 2; x < 19; ++x) ASSERT_EQ(alpha(x, y), 255) << x << "," << y;
  for (std::uint32_t x = 0; x < sprite->width; ++x) EXPECT_LT(alpha(x, 0), 255) << x;
}

TEST(RenderingPixels, UnpremultiplyAndColouring) {
  // Four pixels, one case each. 64 × 255 / 128 and 100 × 255 / 200 are both 127.5 and round up to
  // 128. A pixel with alpha 0 keeps its colour bytes, as there is nothing to divide by, and an
  // opaque one does not change.
  std::vector<std::uint8_t> pixels{64, 0, 0, 128, 100, 0, 0, 200, 7, 8, 9, 0, 10, 20, 30, 255};
  unpremultiply(pixels);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{128, 0, 0, 128, 128, 0, 0, 200, 7, 8, 9, 0, 10, 20, 30, 255}));

  // A fully transparent colour or an empty area gives no pixmap at all, so callers have to test
  // the result before using it.
  EXPECT_FALSE(coverage_to_pixmap(1, 1, {255}, {1, 2, 3, 0}));
  EXPECT_FALSE(coverage_to_pixmap(0, 0, {}, {1, 2, 3, 255}));
  // The output is premultiplied: at coverage 128 the green 100 becomes 100 × 128 / 255, about 50,
  // and the alpha becomes 128.
  EXPECT_EQ(*coverage_to_pixmap(2, 1, {255, 128}, {255, 100, 0, 255}),
            (std::vector<std::uint8_t>{255, 100, 0, 255, 128, 50, 0, 128}));

  const std::vector<std::uint8_t> dot{0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};  // 4 × 3, a 9 at (0, 1)
  // The dot spreads over a square, diagonals included, so all three rows are filled in columns 0
  // and 1. At the left edge the square is clipped and does not wrap into the row above.
  EXPECT_EQ(dilate_coverage(dot, 4, 3, 1), (std::vector<std::uint8_t>{9, 9, 0, 0, 9, 9, 0, 0, 9, 9, 0, 0}));
  EXPECT_EQ(dilate_coverage(dot, 4, 3, 0), dot);
  EXPECT_TRUE(dilate_coverage({}, 0, 0, 3).empty());
}

TEST_F(Rendering, SquareGlyphOnPixelEdges) {
  RenderOptions o = options();
  o.stroke_enabled = true;
  o.stroke_width = 3;
  o.stroke_color = {255, 255, 255, 255};
  // The margin must exceed the stroke width, or the outline would be cut at the sprite's border.
  // It also gives the size: 42 + 12 = 54 and 72 + 12 = 84.
  o.margin = 6;
  auto sprite = Renderer::render(square_a(), o);
  ASSERT_TRUE(sprite) << sprite.error().to_string();
  ASSERT_EQ(sprite->width, 54u);
  ASSERT_EQ(sprite->height, 84u);
  // Ink over x 7..47, y 7..77; the outline reaches 3 pixels beyond.
  for (std::uint32_t y = 0; y < sprite->height; ++y)
    for (std::uint32_t x = 0; x < sprite->width; ++x) {
      const std::uint8_t* p = &sprite->rgba[(std::size_t{y} * sprite->width + x) * 4];
      // Both regions leave out a pixel along the edges, where anti-aliasing may give values in
      // between. The outline covers x 4 to 50, so column 5 lies fully in it, and its rows avoid
      // the corners. Black pixels inside show that the glyph is painted over its stroke.
      const bool inside = x >= 8 && x < 46 && y >= 8 && y < 76;
      const bool beyond = x < 3 || x >= 51 || y < 3 || y >= 81;
      if (inside) { ASSERT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{0, 0, 0, 255})) << x << "," << y; }
      if (beyond) { ASSERT_EQ(p[3], 0) << x << "," << y; }
      if (x == 5 && y > 10 && y < 70) { ASSERT_EQ((std::array{p[0], p[3]}), (std::array<std::uint8_t, 2>{255, 255})) << y; }
    }
}

TEST_F(Rendering, OptionsThatDrawNothingExtra) {
  const TextLayout layout = square_a();
  RenderOptions plain = options();
  plain.margin = 4;
  auto base = Renderer::render(layout, plain);
  ASSERT_TRUE(base);
  // Two ways to have no visible stroke: a transparent colour with a real width, and an opaque
  // colour without width. Both must match the plain drawing byte for byte, with the stroke
  // switched on.
  for (const auto& [alpha, width] : {std::pair{0, 3.0f}, std::pair{255, 0.0f}}) {
    RenderOptions o = plain;
    o.stroke_enabled = true;
    o.stroke_color = {255, 0, 0, static_cast<std::uint8_t>(alpha)};
    o.stroke_width = width;
    EXPECT_EQ(Renderer::render(layout, o)->rgba, base->rgba) << alpha << " " << width;
  }
  // A glyph number past 16 bits advances the pen and draws nothing.
  TextLayout far = layout;
  // Cut down to 16 bits, 70000 would become 4464 and could select some other glyph.
  far.lines[0].glyphs[0].glyph_id = 70000;
  auto empty = Renderer::render(far, plain);
  ASSERT_TRUE(empty);
  for (std::size_t i = 3; i < empty->rgba.size(); i += 4) ASSERT_EQ(empty->rgba[i], 0);
}

TEST_F(Rendering, HardEdgesWithoutAntiAliasing) {
  if (!std::filesystem::exists(kDejaVu)) VELUMI_SKIP_MISSING_ENVIRONMENT() << "fonts-dejavu-core is needed";
  auto font = load_font_faces(db_, testing::read_font_file(kDejaVu));
  ASSERT_TRUE(font);
  LayoutRequest request;
  // The request points at the local font, which has to outlive the call to layout_size.
  request.font = &*font;
  auto layout = layout_size(request, "Sog@", 31);
  ASSERT_TRUE(layout);
  RenderOptions o = options();
  o.font_size = 31;
  // Any smoothing step would leave alpha values between 0 and 255. The slant is switched on as
  // well, so that the outlines also cross pixels at an angle.
  o.anti_alias = false;
  o.downsample_filter = 0;
  o.italic = true;
  auto sprite = Renderer::render(*layout, o);
  ASSERT_TRUE(sprite);
  std::size_t inked = 0;
  for (std::size_t i = 3; i < sprite->rgba.size(); i += 4) {
    ASSERT_TRUE(sprite->rgba[i] == 0 || sprite->rgba[i] == 255) << int(sprite->rgba[i]);
    inked += sprite->rgba[i] == 255;
  }
  // An empty sprite would satisfy the check on each pixel, so a minimum of ink is asked for.
  EXPECT_GT(inked, 100u);
}

TEST_F(Rendering, ItalicKeepsTheBottomRow) {
  RenderOptions o = options();
  // Leaves room at the sides for the slanted top, and moves the ink from y 1..71 down to rows 41
  // to 110.
  o.margin = 40;
  o.downsample_filter = 0;
  auto upright = Renderer::render(square_a(), o);
  o.italic = true;
  auto italic = Renderer::render(square_a(), o);
  ASSERT_TRUE(upright && italic);
  // Gives the first and last column of a row that is more than half opaque, or -1 for both if
  // there is none. The cut at 128 makes faint edge pixels irrelevant.
  auto row_span = [](const Sprite& s, std::uint32_t y) {
    std::pair<int, int> span{-1, -1};
    for (std::uint32_t x = 0; x < s.width; ++x)
      if (s.alpha(x, y) > 128) {
        if (span.first < 0) span.first = int(x);
        span.second = int(x);
      }
    return span;
  };
  // Ink rows 41..110: the bottom row stays, the top row moves right by 0.22 × 80 / 2 = 8.8 pixels.
  EXPECT_EQ(row_span(*italic, 110), row_span(*upright, 110));
  const auto top_upright = row_span(*upright, 41), top_italic = row_span(*italic, 41);
  // Columns are whole numbers while the shift is not, hence the tolerance of one pixel.
  EXPECT_NEAR(top_italic.first - top_upright.first, 8.8, 1.0);
}

TEST_F(Rendering, VariableWeightClampsToTheAxis) {
  if (!std::filesystem::exists(kInter)) VELUMI_SKIP_MISSING_ENVIRONMENT() << "fonts-inter is needed";
  auto inter = load_font_faces(db_, testing::read_font_file(kInter));
  ASSERT_TRUE(inter);
  // Changes the weight in a copy of the record and shares the font's bytes, so the database keeps
  // its own record unchanged.
  auto with_weight = [&](std::uint16_t weight) {
    FaceRecord record = inter->face();
    record.weight = weight;
    return Font(record, inter->data());
  };
  const Font w400 = with_weight(400), w900 = with_weight(900), w950 = with_weight(950);
  auto draw = [&](const Font& font) {
    LayoutRequest request;
    request.font = &font;
    auto layout = layout_size(request, "Hamburg", 40);
    RenderOptions o = options();
    o.font_size = 40;
    return Renderer::render(*layout, o)->rgba;
  };
  const auto a900 = draw(w900);
  // Equal pixels at 950 and 900 mean that the weight stops at the end of the axis. The comparison
  // with 400 is needed too: if the weight were ignored, the first check would pass as well.
  EXPECT_EQ(draw(w950), a900);
  EXPECT_NE(draw(w400), a900);
}

// Against FreeType's own anti-aliased rendering of the same glyph: the same ink, in the same place.
TEST_F(Rendering, GlyphAgreesWithFreeType) {
  if (!std::filesystem::exists(kDejaVu)) VELUMI_SKIP_MISSING_ENVIRONMENT() << "fonts-dejavu-core is needed";
  auto font = load_font_faces(db_, testing::read_font_file(kDejaVu));
  ASSERT_TRUE(font);
  LayoutRequest request;
  request.font = &*font;
  auto layout = layout_size(request, "R", 64);
  ASSERT_TRUE(layout);
  RenderOptions o = options();
  o.font_size = 64;
  o.supersample = 4;
  auto sprite = Renderer::render(*layout, o);
  ASSERT_TRUE(sprite);

  auto face = FreeTypeFace::open(*font);
  ASSERT_TRUE(face);
  FT_Set_Pixel_Sizes(face->get(), 0, 64);
  const FT_UInt index = FT_Get_Char_Index(face->get(), 'R');
  // Hinting is off because it would move the outline onto the pixel grid and change both ink and
  // position.
  ASSERT_EQ(FT_Load_Glyph(face->get(), index, FT_LOAD_NO_HINTING | FT_LOAD_RENDER), 0);
  // The bitmap belongs to the face's glyph slot, so it must be read before another glyph is loaded
  // into that face.
  const FT_Bitmap& bitmap = face->get()->glyph->bitmap;
  double ft_sum = 0, ft_cx = 0, ft_cy = 0;
  for (unsigned r = 0; r < bitmap.rows; ++r)
    for (unsigned c = 0; c < bitmap.width; ++c) {
      // Rows are pitch bytes apart, which can be more than the bitmap's width.
      const double v = bitmap.buffer[r * bitmap.pitch + c];
      ft_sum += v;
      ft_cx += v * c;
      ft_cy += v * r;
    }
  double sum = 0, cx = 0, cy = 0;
  for (std::uint32_t y = 0; y < sprite->height; ++y)
    for (std::uint32_t x = 0; x < sprite->width; ++x) {
      const double v = sprite->alpha(x, y);
      sum += v;
      cx += v * x;
      cy += v * y;
    }
  // Total coverage may differ by 3 percent, as the two rasterizers treat edge pixels differently.
  // The centroids below then catch a glyph with the right amount of ink in the wrong place.
  EXPECT_NEAR(sum / ft_sum, 1.0, 0.03);
  // Centroids relative to the ink box: the sprite's ink starts near (1, 1), FreeType's at its bitmap's (0, 0).
  EXPECT_NEAR(cx / sum - 1, ft_cx / ft_sum, 1.0);
  EXPECT_NEAR(cy / sum - 1, ft_cy / ft_sum, 1.0);
}

}  // namespace
}  // namespace velumi::renderer
