/*
 * Renders pages of text blocks with render_page and checks the sprites, their positions and the
 * finished picture; the choice of outline and of font is also tested by itself. Small builders
 * make the page, the mask and the blocks, and the fixture opens a FontBook on a given font folder.
 * In a mask, a pixel's value is the number of its balloon and 0 means none, so mask and page must
 * have the same size. Tests that need system fonts are skipped where these are absent, and the
 * last test compares with a stored picture that it can also write.
 */
#include "app/renderer/render_page.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/renderer/font_size_fitting.h"
#include "base/image/decode.h"
#include "base/image/encode.h"
#include "base/log/log.h"
#include "base/tests/missing_environment.h"
#include "base/tests/scratch_dir.h"
#include "renderer/testing/test_fonts.h"

namespace velumi::app {
namespace {

namespace fs = std::filesystem;
using renderer::RectF;

// The catalogue knows one family with one variant. Its filename must match the file that the
// cached font test copies, and its weight is the one that test asks for.
constexpr std::string_view kInterCatalog = R"({"fonts": [
  {"family": "Inter", "category": "sans-serif", "subsets": ["latin"],
   "variants": [{"style": "normal", "weight": 700, "filename": "Inter[wght].ttf"}]}
]})";
const fs::path kInter = "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf";
const fs::path kNotoCjkFolder = "/usr/share/fonts/opentype/noto";
const fs::path kDejaVuFolder = "/usr/share/fonts/truetype/dejavu";

// The value fills all four channels, alpha included: a page made with 235 is light grey with an
// alpha of 235.
image::DecodedImage blank_page(std::uint32_t w, std::uint32_t h, std::uint8_t value = 255) {
  return {w, h, image::kRgba8, std::vector<std::uint8_t>(std::size_t{w} * h * 4, value)};
}

// Rectangles are half open: x 100 with width 200 covers columns 100 to 299. Where two overlap the
// later one wins, and nothing is clipped, so each must lie inside the mask.
image::DecodedImage mask_with(std::uint32_t w, std::uint32_t h, std::vector<std::pair<RectF, std::uint8_t>> rects) {
  image::DecodedImage mask{w, h, image::kGrey8, std::vector<std::uint8_t>(std::size_t{w} * h, 0)};
  for (const auto& [r, n] : rects)
    for (int y = int(r.y); y < int(r.y + r.height); ++y)
      for (int x = int(r.x); x < int(r.x + r.width); ++x) mask.pixels[std::size_t(y) * w + x] = n;
  return mask;
}

RenderInput block(std::string text, RectF box, std::vector<std::string> families = {"abc-Regular"}) {
  RenderInput input;
  input.node_id = core::NodeId::generate();
  input.text = std::move(text);
  input.box = box;
  core::TextStyle style;
  style.font_families = std::move(families);
  style.color = {0, 0, 0, 255};
  // A stroke that is present but disabled. Left unset, the block would get the automatic outline,
  // which would widen the sprite and put a second colour around the text.
  style.stroke = core::TextStrokeStyle{false, {}, {}};
  input.style = style;
  return input;
}

// Taken from the sprite's place on the page, so that it can be compared with the centre of a box
// or balloon whatever size the text was given.
float centre_x(const RenderedBlock& b) { return b.sprite_transform.x + b.sprite_transform.width / 2; }
float centre_y(const RenderedBlock& b) { return b.sprite_transform.y + b.sprite_transform.height / 2; }

class RenderPage : public ::testing::Test {
 protected:
  std::shared_ptr<FontBook> book(const fs::path& folder) {
    auto made = FontBook::create({.font_folder = folder, .data_root = scratch_.path(), .google = {kInterCatalog, {}}});
    EXPECT_TRUE(made) << made.error().to_string();
    return *made;
  }
  // The data root of the font book. Each test gets a fresh fixture and so a fresh folder, and a
  // font cached by one test is not seen by another.
  ScratchDir scratch_;
};

TEST(RenderPageOutline, AutomaticOutlineContrastsWithTheText) {
  struct Case {
    renderer::Rgba fill;
    float size;
    std::optional<float> predicted;
    renderer::Rgba color;
    // Without a usable prediction the width is a tenth of the text size within limits: 30 gives 3,
    // 100 would give 10 but stops at 8, and 10 would give 1 but is raised to 1.2. A predicted
    // width of 5 is taken as it is, while a predicted 0 counts as no prediction.
    float width;
  } cases[] = {
      {{255, 255, 255, 255}, 30, {}, {0, 0, 0, 255}, 3},
      {{0, 0, 0, 255}, 100, {}, {255, 255, 255, 255}, 8},
      {{128, 128, 128, 255}, 10, {}, {255, 255, 255, 255}, 1.2f},
      {{0, 0, 0, 255}, 30, 5.0f, {255, 255, 255, 255}, 5},
      {{0, 0, 0, 255}, 30, 0.0f, {255, 255, 255, 255}, 3},
  };
  for (const Case& c : cases) {
    std::optional<core::FontPrediction> prediction;
    if (c.predicted) prediction.emplace().stroke_width_px = *c.predicted;
    const BlockOutline outline = block_outline(std::nullopt, std::nullopt, prediction, c.fill, c.size);
    EXPECT_TRUE(outline.enabled);
    EXPECT_EQ(outline.color, c.color) << int(c.fill[0]);
    EXPECT_FLOAT_EQ(outline.width, c.width) << c.size;
  }
  core::TextStyle style;
  // The style gives a colour but no width, so the colour is kept and the width is still worked out
  // from the size: 50 gives 5.
  style.stroke = core::TextStrokeStyle{true, {1, 2, 3, 4}, {}};
  const BlockOutline own = block_outline(style, std::nullopt, std::nullopt, {0, 0, 0, 255}, 50);
  EXPECT_EQ(own.color, (renderer::Rgba{1, 2, 3, 4}));
  EXPECT_FLOAT_EQ(own.width, 5);
  // A disabled stroke in the style means no outline at all; it does not fall back to the automatic
  // one.
  style.stroke->enabled = false;
  EXPECT_FALSE(block_outline(style, std::nullopt, std::nullopt, {0, 0, 0, 255}, 50).enabled);
  // With no style, the stroke passed as second argument decides: its width of 2 is used instead of
  // the automatic 5.
  EXPECT_FLOAT_EQ(block_outline(std::nullopt, core::TextStrokeStyle{true, {9, 9, 9, 9}, 2.0f}, std::nullopt,
                                {0, 0, 0, 255}, 50).width, 2);
}

TEST_F(RenderPage, PlacesBlocksInTheirBalloons) {
  const auto fonts = book(velumi::testing::test_fonts_dir());
  const image::DecodedImage mask = mask_with(400, 300, {{{100, 50, 200, 150}, 1}, {{10, 220, 380, 70}, 2}});
  // Built from the same mask that render_page receives, so the test and the renderer number the
  // balloons alike.
  const renderer::BubbleIndex index = renderer::build_bubble_index({400, 300, mask.pixels});
  const RectF balloon = index.areas.at(1).horizontal;

  // The box is centred on 130, 70, far from the middle of balloon 1 at about 200, 125. A sprite
  // found at the balloon's centre must therefore have been moved there.
  RenderInput lone = block("abc abc", {110, 60, 40, 20});
  RenderInput locked = block("abc", {200, 100, 60, 30});
  locked.lock_layout_box = true;  // inside balloon 1 but fitted to its own box
  RenderInput left = block("ab", {20, 230, 80, 40});
  RenderInput right = block("ab", {300, 230, 80, 40});
  // Lies outside both balloons, so only the box and the style size can decide its layout.
  RenderInput fixed = block("abc", {5, 5, 10, 10});
  fixed.style->font_size = 40;
  const std::vector<RenderInput> inputs{lone, locked, left, right, fixed};
  const RenderedPage page = render_page(*fonts, blank_page(400, 300), nullptr, &mask, 400, 300, inputs, {});
  ASSERT_EQ(page.blocks.size(), 5u);

  // Balloon 1 holds two blocks, but only one counts: the locked one never takes a balloon.
  EXPECT_NEAR(centre_x(page.blocks[0]), balloon.x + balloon.width / 2, 0.5);
  EXPECT_NEAR(centre_y(page.blocks[0]), balloon.y + balloon.height / 2, 0.5);
  // The centre of the block's own box: 200 + 60 / 2 and 100 + 30 / 2.
  EXPECT_NEAR(centre_x(page.blocks[1]), 230, 0.5);
  EXPECT_NEAR(centre_y(page.blocks[1]), 115, 0.5);
  EXPECT_LE(page.blocks[1].sprite.width, 60u + 1);

  // Two blocks share balloon 2: each is centred on its own box and stays in the balloon.
  for (const RenderedBlock* b : {&page.blocks[2], &page.blocks[3]}) {
    // The loop runs over pointers into page.blocks, so comparing addresses tells which input's box
    // belongs to the sprite.
    const RectF box = b == &page.blocks[2] ? left.box : right.box;
    EXPECT_NEAR(centre_x(*b), box.x + box.width / 2, 0.5);
    renderer::PlacedSprite placed{b->sprite, b->sprite_transform.x, b->sprite_transform.y};
    EXPECT_FALSE(sprite_leaves_balloon(placed, index, 2));
    EXPECT_GE(b->sprite.height, 20u);  // larger than the page minimum would give
  }
  // A style size is used although it overflows the 10 × 10 box: 0.7 × 40 + 2.
  EXPECT_EQ(page.blocks[4].sprite.height, 30u);
  EXPECT_EQ(page.blocks[4].node_id, fixed.node_id);

  // The page: white, with black text where the sprites are opaque.
  const RenderedBlock& first = page.blocks[0];
  std::size_t checked = 0;
  for (std::uint32_t y = 0; y < first.sprite.height; ++y)
    for (std::uint32_t x = 0; x < first.sprite.width; ++x)
      if (first.sprite.alpha(x, y) == 255) {
        // Adds the sprite's position to the pixel's own, then turns row and column into a byte
        // offset: 400 pixels a row, 4 bytes a pixel, which lands on the red channel.
        const std::size_t at = (std::size_t(first.sprite_transform.y + y) * 400 + std::size_t(first.sprite_transform.x + x)) * 4;
        ASSERT_EQ(page.image.pixels[at], 0);
        ++checked;
      }
  // Without this, a sprite with no opaque pixels would pass the loop above unchecked.
  EXPECT_GT(checked, 100u);
  EXPECT_EQ(page.image.pixels[(299 * 400 + 399) * 4], 255);
}

TEST_F(RenderPage, ReportsBlocksWithoutAFont) {
  const auto fonts = book(velumi::testing::test_fonts_dir());
  auto sink = std::make_shared<log::CaptureSink>();
  // The sink must be in place before the page is rendered, as the warning is logged during that
  // call.
  log::SinkGuard guard(sink);
  const RenderInput missing = block("abc", {10, 10, 100, 50}, {"Nope", "Nothing"});
  const RenderInput present = block("abc", {10, 10, 100, 50});
  const RenderedPage page =
      render_page(*fonts, blank_page(200, 100), nullptr, nullptr, 200, 100, {missing, block("", {}), present}, {});
  ASSERT_EQ(page.blocks.size(), 1u);  // the empty input is skipped without a report
  EXPECT_EQ(page.blocks[0].node_id, present.node_id);
  bool reported = false;
  std::size_t warnings = 0;
  for (const log::Record& record : sink->records()) {
    warnings += record.level == log::Level::warn;
    if (record.message == "render failed: no font found for candidates: [\"Nope\", \"Nothing\"]") {
      reported = true;
      EXPECT_EQ(record.level, log::Level::warn);
      ASSERT_FALSE(record.fields.empty());
      // The first field carries the node id, which ties the warning to the block that was left
      // out.
      EXPECT_EQ(record.fields[0].value, missing.node_id.to_string());
    }
  }
  EXPECT_TRUE(reported) << sink->all_text();
  EXPECT_EQ(warnings, 1u);
}

TEST_F(RenderPage, CachedVariableGoogleFontAtItsWeight) {
  if (!fs::exists(kInter)) VELUMI_SKIP_MISSING_ENVIRONMENT() << "fonts-inter is needed";
  const auto fonts = book(velumi::testing::test_fonts_dir());
  // The font book already exists at this point, so the cached file has to be found when the font
  // is resolved, not when the book is made.
  fs::create_directories(scratch_.path() / "fonts" / "google" / "inter");
  fs::copy_file(kInter, scratch_.path() / "fonts" / "google" / "inter" / "Inter[wght].ttf");
  auto font = resolve_block_font(*fonts, {"Inter:700"});
  ASSERT_TRUE(font) << font.error().to_string();
  EXPECT_EQ(font->weight(), 700);
  // "abc" is not the full face name, yet it resolves to abc-Regular from the test folder.
  auto fallback = resolve_block_font(*fonts, {"abc"});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->face().post_script_name, "abc-Regular");
}

TEST_F(RenderPage, VerticalJapaneseThroughTheYaHeiStandIn) {
  if (!fs::exists(kNotoCjkFolder / "NotoSansCJK-Regular.ttc"))
    VELUMI_SKIP_MISSING_ENVIRONMENT() << "fonts-noto-cjk is needed";
  const auto fonts = book(kNotoCjkFolder);
  // No style is set, so the block names no font and the renderer has to choose one itself.
  RenderInput input;
  input.node_id = core::NodeId::generate();
  input.text = "こんにちは、世界！";
  input.box = {50, 20, 60, 260};  // taller than wide: vertical
  const RenderedPage page = render_page(*fonts, blank_page(160, 300), nullptr, nullptr, 160, 300, {input}, {});
  ASSERT_EQ(page.blocks.size(), 1u);
  EXPECT_TRUE(page.blocks[0].vertical);
  EXPECT_GT(page.blocks[0].sprite.height, page.blocks[0].sprite.width);
}

// One page end to end against a picture that was checked by eye: a white page with two balloons,
// English in one, vertical Japanese in the other, automatic outlines.
TEST_F(RenderPage, GoldenPage) {
  if (!fs::exists(kNotoCjkFolder / "NotoSansCJK-Regular.ttc") || !fs::exists(kDejaVuFolder / "DejaVuSans.ttf"))
    VELUMI_SKIP_MISSING_ENVIRONMENT() << "fonts-noto-cjk and fonts-dejavu-core are needed";
  // A folder with just these two files keeps other fonts of the system folders from being chosen
  // and changing the picture.
  ScratchDir folder;
  fs::copy_file(kNotoCjkFolder / "NotoSansCJK-Regular.ttc", folder.path() / "NotoSansCJK-Regular.ttc");
  fs::copy_file(kDejaVuFolder / "DejaVuSans.ttf", folder.path() / "DejaVuSans.ttf");
  const auto fonts = book(folder.path());

  const std::uint32_t w = 480, h = 320;
  image::DecodedImage mask{w, h, image::kGrey8, std::vector<std::uint8_t>(std::size_t{w} * h, 0)};
  image::DecodedImage base = blank_page(w, h, 235);
  auto ellipse = [&](float cx, float cy, float rx, float ry, std::uint8_t n) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        // Measures from the pixel's centre, hence the 0.5. The result d is the squared distance
        // scaled so that the ellipse's edge is at 1.
        const float dx = (x + 0.5f - cx) / rx, dy = (y + 0.5f - cy) / ry;
        const float d = dx * dx + dy * dy;
        if (d <= 1) mask.pixels[std::size_t(y) * w + x] = n;
        if (d <= 1.0f) std::fill_n(&base.pixels[(std::size_t(y) * w + x) * 4], 3, 255);
        else if (d <= 1.08f) std::fill_n(&base.pixels[(std::size_t(y) * w + x) * 4], 3, 20);
      }
  };
  ellipse(160, 150, 140, 100, 1);
  ellipse(400, 160, 60, 140, 2);
  RenderInput english;
  english.node_id = core::NodeId::generate();
  english.text = "What a wonderful day to translate comics!";
  english.box = {80, 110, 160, 60};
  core::TextStyle style;
  style.font_families = {"DejaVu Sans"};
  style.color = {20, 20, 20, 255};
  english.style = style;
  RenderInput japanese;
  japanese.node_id = core::NodeId::generate();
  japanese.text = "漫画を翻訳しよう！？";
  japanese.box = {370, 60, 60, 200};
  RenderInput loose;  // outside any balloon, white text gets a black outline
  loose.node_id = core::NodeId::generate();
  loose.text = "BOOM";
  loose.box = {20, 262, 200, 50};
  loose.style = style;
  loose.style->color = {255, 255, 255, 255};
  loose.style->stroke.reset();
  loose.style->effect = core::TextShaderEffect{true, true};
  const RenderedPage page =
      render_page(*fonts, base, nullptr, &mask, w, h, {english, japanese, loose}, {.language = "en"});
  ASSERT_EQ(page.blocks.size(), 3u);

  const fs::path golden = fs::path(VELUMI_TEST_DATA_DIR) / "golden_page.png";
  auto png = image::encode_png(page.image);
  ASSERT_TRUE(png);
  // With the variable set, the current output replaces the stored picture and nothing is compared,
  // so the new picture has to be looked at before it is kept. The block count is asserted first,
  // so a page that lacks a block is not written.
  if (std::getenv("VELUMI_WRITE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    GTEST_SKIP() << "wrote " << golden;
  }
  // A file that cannot be opened gives no bytes; decoding then fails and the assertion below names
  // the path.
  std::ifstream in(golden, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto expected = image::decode_image(bytes);
  ASSERT_TRUE(expected) << "missing " << golden;
  const image::DecodedImage want = image::to_rgba8(*expected);
  // Both sizes must agree before the loop, which reads the two pixel arrays with one index.
  ASSERT_EQ(want.width, w);
  ASSERT_EQ(want.height, h);
  // Tolerance for rasteriser differences between library builds: small mean, few strong pixels.
  double total = 0;
  std::size_t strong = 0;
  for (std::size_t i = 0; i < want.pixels.size(); ++i) {
    const int d = std::abs(int(want.pixels[i]) - int(page.image.pixels[i]));
    total += d;
    strong += d > 64;
  }
  // The page has 480 × 320 × 4 = 614400 bytes, alpha included. The summed difference must stay
  // below 307200, and fewer than 1228 bytes may differ by more than 64.
  EXPECT_LT(total / double(want.pixels.size()), 0.5);
  EXPECT_LT(strong, want.pixels.size() / 500);
}

}  // namespace
}  // namespace velumi::app
