/*
 * Runs the renderer engine on small flat pages and checks the operations it returns, the sprites
 * and the composed page image. The fixture stores a white source page, opens a font book on the
 * test fonts and loads the engine, in that order, before a test calls run. Tests then apply the
 * returned operations to a scene and read the images back from the blob store. The last two tests
 * pass the operations through keep_user_edits first, with a scene that changed after the snapshot,
 * and check what remains of the result.
 */
#include <gtest/gtest.h>

#include "app/pipeline/engine/engine_registry.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/velumi_renderer_engine.h"
#include "app/pipeline/job/user_edits.h"
#include "app/renderer/font_book.h"
#include "renderer/testing/test_fonts.h"
#include "support/engine_run_fixture.h"

namespace velumi::app::pipeline::engines {
namespace {

using core::testing::nid;
using core::testing::page_with;
using core::testing::pid;
using core::testing::scene_with;

// The value fills all four channels, alpha included, so a value of 0 gives a wholly transparent
// image and 255 an opaque white one.
store::DecodedImage flat(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  return {w, h, image::kRgba8, std::vector<std::uint8_t>(std::size_t{w} * h * 4, value)};
}

// Leaving out the style gives a node without one, which is not the same as a default style: the
// engine echoes a style only when the node has one.
core::Node text(core::NodeId id, core::Transform box, std::optional<std::string> translation,
                std::optional<core::TextStyle> style = {}, bool visible = true) {
  core::TextData data;
  data.translation = std::move(translation);
  data.style = std::move(style);
  return core::Node{id, box, visible, data};
}

// Tests compare the style echoed in a patch with a second call of this function, so it must return
// equal values each time.
core::TextStyle abc_style() {
  core::TextStyle style;
  style.font_families = {"abc-Regular"};
  style.color = {0, 0, 0, 255};
  style.stroke = core::TextStrokeStyle{false, {}, {}};
  return style;
}

class RendererEngineTest : public app::testing::EngineRunFixture {
 protected:
  void SetUp() override {
    store_source(flat(200, 100, 255));
    // Fonts come from the test folder and the book's data goes to the scratch directory, which
    // keeps the results independent of the user's own data root.
    auto book = FontBook::create({.font_folder = velumi::testing::test_fonts_dir(), .data_root = scratch_.path(), .google = {}});
    ASSERT_TRUE(book) << book.error().to_string();
    fonts_ = **book;
    // No runtime manager is passed, and the load has to succeed without one.
    auto engine = velumi_renderer_engine().load(nullptr, true);
    ASSERT_TRUE(engine) << engine.error().to_string();
    engine_ = std::move(*engine);
  }
  // Set by SetUp for each test, so no engine is carried over from one test to the next.
  std::unique_ptr<Engine> engine_;
};

TEST(RendererEngineSteps, LanguageAndPlacement) {
  // A short tag is completed (ja becomes ja-JP), text that is no language tag passes through
  // unchanged, and an absent language stays absent.
  struct Language {
    std::optional<std::string> in, out;
  } languages[] = {{"ja", "ja-JP"}, {"not a language", "not a language"}, {std::nullopt, std::nullopt}};
  for (const Language& l : languages) EXPECT_EQ(render_language(l.in), l.out) << l.in.value_or("none");

  // Halves round away from zero: 10.5 gives 11 and -2.5 gives -3, where rounding to even would
  // give 10 and -2. The rotation of 12.25 is not rounded.
  EXPECT_EQ(rounded_sprite_transform({10.5f, 10.4f, -2.5f, 3.49f, 12.25f}),
            (core::Transform{11, 10, -3, 3, 12.25f}));
}

TEST_F(RendererEngineTest, RendersEveryTranslatedNode) {
  // Two nodes have something to draw: 2, and 4 although it is hidden. Node 3 has no translation,
  // and node 5 holds only blanks, among them the ideographic space U+3000, which must count as
  // blank too.
  const core::Scene scene =
      scene_with({page_with(pid(1), {source_node(), text(nid(2), {10, 10, 80, 40}, "abc", abc_style()),
                                     text(nid(3), {100, 10, 80, 40}, std::nullopt, abc_style()),
                                     text(nid(4), {100, 50, 80, 40}, "  ab \n", std::nullopt, false),
                                     text(nid(5), {0, 0, 10, 10}, " \u3000 ", abc_style())})});
  options_.text_node_ids = std::vector<core::NodeId>{nid(3)};  // ignored: every translated node renders
  auto ops = run(*engine_, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  // Two node updates in page order, then one operation for the page image.
  ASSERT_EQ(ops->size(), 3u);
  const core::NodeId ids[] = {nid(2), nid(4)};
  for (int i = 0; i < 2; ++i) {
    const auto* update = (*ops)[i].get_if<core::Op::UpdateNode>();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->id, ids[i]);
    // The engine leaves the previous values empty in the operations it returns.
    EXPECT_EQ(update->prev, core::NodePatch{});
    const auto& patch = std::get<core::TextDataPatch>(*update->patch.data);
    EXPECT_TRUE(patch.sprite.has_value());
    EXPECT_TRUE(patch.sprite_transform.has_value());
    EXPECT_EQ(patch.rendered_direction.value(), core::TextDirection::horizontal);
    // The style is echoed exactly as the node had it.
    if (i == 0) EXPECT_EQ(patch.style.value(), abc_style());
    else EXPECT_TRUE(patch.style.is_absent());  // no style: none echoed
  }
  const core::Scene after = applied(scene, *ops);
  const core::Page& page = *after.page(pid(1));
  // The engine chooses the id of the image node it adds, so the node is looked up by its role.
  const core::ImageData* rendered = nullptr;
  for (const auto& entry : page.nodes)
    if (const auto* image = std::get_if<core::ImageData>(&entry.value.kind); image && image->role == core::ImageRole::rendered)
      rendered = image;
  ASSERT_NE(rendered, nullptr);
  EXPECT_EQ(rendered->natural_width, 200u);
  auto composed = blobs_->load_image(rendered->blob);
  ASSERT_TRUE(composed);
  // The hidden node's sprite is in the page too: dark pixels at its box's centre.
  const core::TextData& hidden = std::get<core::TextData>(page.nodes.find(nid(4))->kind);
  // Both are needed below: the sprite gives the pixels and the transform their place on the page.
  ASSERT_TRUE(hidden.sprite && hidden.sprite_transform);
  auto sprite = blobs_->load_image(*hidden.sprite);
  ASSERT_TRUE(sprite);
  // The transform has the sprite's own pixel width, so the sprite is drawn unscaled and its pixels
  // can be matched to page pixels by adding the offset.
  EXPECT_EQ(float(sprite->width), hidden.sprite_transform->width);
  // Counts the places where the sprite is fully opaque and the page is darker than white. The
  // source is flat 255, so a lower value there must have been drawn.
  std::size_t dark = 0;
  for (std::uint32_t y = 0; y < sprite->height; ++y)
    for (std::uint32_t x = 0; x < sprite->width; ++x)
      if (sprite->pixels[(std::size_t{y} * sprite->width + x) * 4 + 3] == 255) {
        // Index of the page pixel under sprite pixel (x, y), four bytes each on a page 200 wide.
        // With a sprite at (100, 50), pixel (3, 2) lies at (52 * 200 + 103) * 4 = 42012.
        const std::size_t at = (std::size_t(hidden.sprite_transform->y + y) * 200 + std::size_t(hidden.sprite_transform->x + x)) * 4;
        dark += composed->pixels[at] < 255;
      }
  // Well above zero, so a few stray pixels would not pass for drawn text.
  EXPECT_GT(dark, 50u);
}

TEST_F(RendererEngineTest, PagesWithoutTranslationsStillGetTheirImage) {
  // Over the inpainted image when there is one, with the brush layer blended over it.
  const auto inpainted = blobs_->put_rgba_image(flat(200, 100, 90)).value();
  // Fully transparent to start with, so outside the one pixel set next the layer must leave the
  // base as it is.
  store::DecodedImage brush = flat(200, 100, 0);
  for (int c = 0; c < 4; ++c) brush.pixels[c] = c == 3 ? 255 : 7;  // one opaque pixel at the origin
  const auto brush_ref = blobs_->put_rgba_image(brush).value();
  const core::Scene scene = scene_with({page_with(
      pid(1), {source_node(),
               core::Node{nid(6), {}, true, core::ImageData{core::ImageRole::inpainted, inpainted, 1.0f, 200, 100, std::nullopt}},
               core::Node{nid(7), {}, true, core::MaskData{core::MaskRole::brush_inpaint, brush_ref}},
               text(nid(2), {10, 10, 80, 40}, "   ")})});
  auto ops = run(*engine_, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  // The translation is blank, so no node is updated and the page image is the only operation.
  ASSERT_EQ(ops->size(), 1u);
  const core::Scene after = applied(scene, *ops);
  for (const auto& entry : after.page(pid(1))->nodes)
    if (const auto* image = std::get_if<core::ImageData>(&entry.value.kind); image && image->role == core::ImageRole::rendered) {
      auto composed = blobs_->load_image(image->blob);
      ASSERT_TRUE(composed);
      // Byte 0 belongs to the pixel under the opaque brush dot and shows 7. Byte 4 starts the next
      // pixel, where the brush is transparent, and shows the inpainted 90 and not the source's
      // 255.
      EXPECT_EQ(composed->pixels[0], 7);
      EXPECT_EQ(composed->pixels[4], 90);
    }

  // Without an inpainted image the source is the base; without either the run fails.
  auto source_only = run(*engine_, scene_with({page_with(pid(1), {source_node()})}));
  ASSERT_TRUE(source_only);
  EXPECT_EQ(source_only->size(), 1u);
  // The node has a translation to draw, but there is no image to draw it on.
  auto nothing = run(*engine_, scene_with({page_with(pid(1), {text(nid(2), {1, 1, 5, 5}, "abc")})}));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "page has no Source image node");
}

// The renderer's own result over a page the user changed while it drew:
// the block whose translation they retyped keeps it and its older (here:
// no) sprite, one whose source text they changed still gets its sprite,
// the untouched one too, and the page image is replaced.
TEST_F(RendererEngineTest, ItsResultLeavesTheBlockWhoseTranslationChangedWhileItDrew) {
  const core::Scene snapshot =
      scene_with({page_with(pid(1), {source_node(), text(nid(2), {10, 10, 80, 40}, "abc", abc_style()),
                                     text(nid(3), {100, 10, 80, 40}, "ab", abc_style()),
                                     text(nid(4), {100, 50, 80, 40}, "ba", abc_style())})});
  auto ops = run(*engine_, snapshot);
  ASSERT_TRUE(ops) << ops.error().to_string();

  // A copy, so the snapshot the renderer worked from stays as it was and keep_user_edits can
  // compare the two.
  core::Scene current = snapshot;
  core::Page& page = *current.pages.find(pid(1));
  std::get<core::TextData>(page.nodes.find(nid(2))->kind).translation = "cab";
  std::get<core::TextData>(page.nodes.find(nid(3))->kind).text = "元";
  // Changes the operations in place: the update for node 2 goes, and the remaining ones must fit
  // the current scene.
  const KeptEdits kept = keep_user_edits(snapshot, current, pid(1), *ops);
  EXPECT_EQ(kept.edited_blocks, std::vector{nid(2)});

  const core::Scene after = applied(current, *ops);
  // Returns a copy of the text data, looked up anew in the final scene on each call.
  auto text_of = [&](std::uint8_t n) { return std::get<core::TextData>(after.page(pid(1))->nodes.find(nid(n))->kind); };
  EXPECT_EQ(text_of(2).translation, "cab");
  // None of the three may be set, since a sprite of the old text beside the new translation would
  // show the wrong words.
  EXPECT_FALSE(text_of(2).sprite || text_of(2).sprite_transform || text_of(2).rendered_direction);
  for (std::uint8_t n : {3, 4}) EXPECT_TRUE(text_of(n).sprite && text_of(n).sprite_transform) << int(n);
  EXPECT_EQ(text_of(3).text, "元");
  EXPECT_EQ(after.page(pid(1))->nodes.size(), 5u);  // the page image, added
}

// A block deleted while the renderer drew: the page image, added above the
// page's last node as the renderer saw it, goes above the last one left,
// and the other blocks keep their sprites.
TEST_F(RendererEngineTest, ABlockDeletedWhileItDrewLeavesTheRestOfItsResult) {
  const core::Scene snapshot =
      scene_with({page_with(pid(1), {source_node(), text(nid(2), {10, 10, 80, 40}, "abc", abc_style()),
                                     text(nid(3), {100, 10, 80, 40}, "ab", abc_style())})});
  auto ops = run(*engine_, snapshot);
  ASSERT_TRUE(ops) << ops.error().to_string();

  core::Scene current = snapshot;
  // Node 3 is the topmost node, the one the page image was to be placed above, so the planned
  // position no longer exists.
  current.pages.find(pid(1))->nodes.remove(nid(3));
  // Node 3's update is dropped and counted, and the page image's position is adjusted to the
  // shorter page.
  const KeptEdits kept = keep_user_edits(snapshot, current, pid(1), *ops);
  EXPECT_EQ(kept.deleted_nodes, 1u);

  const core::Scene after = applied(current, *ops);
  const core::Page& page = *after.page(pid(1));
  ASSERT_EQ(page.nodes.size(), 3u);
  EXPECT_TRUE(std::get<core::TextData>(page.nodes.find(nid(2))->kind).sprite);
  // Index 2 is the top of the three nodes left: source, text block, page image.
  const auto* image = std::get_if<core::ImageData>(&page.nodes.entry_at(2).value.kind);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->role, core::ImageRole::rendered);
}

}  // namespace
}  // namespace velumi::app::pipeline::engines
