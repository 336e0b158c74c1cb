// The manga recogniser engine and the font detection engine: the font
// engine's crops and colour snapping, both engines' runs on synthetic
// weights (what they write, what they leave alone, pages without text or
// source), and their loaders' errors.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/glintpost_font_engine.h"
#include "app/pipeline/engines/manga_ocr_engine.h"
#include "app/services/app_subsystems.h"
#include "app/store/blob_store.h"
#include "app/tests/support/engine_run_fixture.h"
#include "base/tests/scratch_dir.h"
#include "core/tests/scene_fixtures.h"
#include "ml/font_detector/testing/synthetic_font_detector.h"
#include "ml/manga_ocr/testing/synthetic_manga_ocr.h"
#include "ml/text_block/mask_rect.h"

namespace velumi::app::pipeline::engines {
namespace {

using namespace velumi::core;
using namespace velumi::core::testing;

// The rule is pinned at both sides of its limits. A spread is the largest channel minus the
// smallest: {20, 30, 25} has 10 and counts as grey, so it turns black, while {12, 0, 12} has 12,
// counts as coloured, and turns black only because no channel exceeds 12. The last two rows give
// the outline limit: 16 away from the text colour in each channel still merges, and 17 in one
// channel is enough to keep the outline.
TEST(FontEngineSteps, SnapPredictionColours) {
  struct Row {
    Rgb text;
    Rgb stroke;
    float stroke_width;
    Rgb text_after;
    Rgb stroke_after;
    float stroke_width_after;
  };
  const Row rows[] = {
      // Greyish (spread below 11): dark up to 60, light from 195.
      {{20, 30, 25}, {128, 0, 255}, 0, {0, 0, 0}, {128, 0, 255}, 0},
      {{200, 198, 205}, {128, 0, 255}, 0, {255, 255, 255}, {128, 0, 255}, 0},
      {{250, 250, 240}, {128, 0, 255}, 0, {255, 255, 255}, {128, 0, 255}, 0},
      // Coloured: dark up to 12, light from 243.
      {{20, 30, 70}, {128, 0, 255}, 0, {20, 30, 70}, {128, 0, 255}, 0},
      {{250, 240, 200}, {128, 0, 255}, 0, {250, 240, 200}, {128, 0, 255}, 0},
      {{12, 0, 12}, {243, 255, 250}, 0, {0, 0, 0}, {255, 255, 255}, 0},
      // An outline as dark as black text is dropped; without width it stays
      // as snapped.
      {{0, 0, 0}, {10, 12, 5}, 3, {0, 0, 0}, {0, 0, 0}, 0},
      {{0, 0, 0}, {10, 12, 5}, 0, {0, 0, 0}, {0, 0, 0}, 0},
      {{200, 40, 40}, {216, 24, 56}, 2, {200, 40, 40}, {200, 40, 40}, 0},
      {{200, 40, 40}, {217, 24, 56}, 2, {200, 40, 40}, {217, 24, 56}, 2},
  };
  for (const Row& row : rows) {
    // A fresh prediction for each row, since the function changes its argument in place.
    FontPrediction p;
    p.text_color = row.text;
    p.stroke_color = row.stroke;
    p.stroke_width_px = row.stroke_width;
    // An arbitrary size, checked afterwards to show that snapping touches colours and outline
    // width only.
    p.font_size_px = 17;
    snap_prediction_colours(p);
    EXPECT_EQ(p.text_color, row.text_after) << int(row.text[0]) << "," << int(row.text[1]) << "," << int(row.text[2]);
    // When an outline merges into the text its colour becomes the text's own: {216, 24, 56} ends
    // as {200, 40, 40} with width 0.
    EXPECT_EQ(p.stroke_color, row.stroke_after);
    EXPECT_EQ(p.stroke_width_px, row.stroke_width_after);
    EXPECT_EQ(p.font_size_px, 17);
  }
}

// A 100 × 50 RGB page whose pixel (x, y) holds (x, y, 7).
image::DecodedImage coordinate_page() {
  // Three bytes a pixel without row padding. The page stays under 256 in both directions, so a
  // coordinate fits a byte unchanged.
  image::DecodedImage page{100, 50, image::kRgb8, std::vector<std::uint8_t>(100 * 50 * 3)};
  for (std::uint32_t y = 0; y < 50; ++y)
    for (std::uint32_t x = 0; x < 100; ++x) {
      std::uint8_t* p = page.pixels.data() + (y * 100 + x) * 3;
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 7;
    }
  return page;
}

// Because each pixel holds its own coordinates, the first pixel of a crop tells where the crop
// begins, and its size tells where it ends.
TEST(FontEngineSteps, CropTextNodesFromTheirBoxes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float huge = 1e12f;
  struct Row {
    const char* what;
    Transform box;
    std::uint32_t x, y, width, height;  // expected crop of the page
  };
  // Positions and sizes are cut to whole pixels, with a size of at least 1: 0.4 wide gives 1 and
  // 2.9 high gives 2. A negative start moves to 0 without shortening the box, so -12.7 with width
  // 20 still gives 20 columns. Only the far edges clip: from x = 90 a huge width leaves 100 - 90 =
  // 10. A start beyond the page stops at 100 and leaves width 0.
  const Row rows[] = {
      {"inside", {10, 5, 20, 8, 0}, 10, 5, 20, 8},
      {"from x = -12.7", {-12.7f, 3, 20, 4, 0}, 0, 3, 20, 4},
      {"0.4 wide", {5, 5, 0.4f, 2.9f, 0}, 5, 5, 1, 2},
      {"NaN everywhere", {nan, nan, nan, nan, 0}, 0, 0, 1, 1},
      {"rotation is not applied", {10, 5, 20, 8, 45}, 10, 5, 20, 8},
      {"clipped at the edges", {90, 40, huge, huge, 0}, 90, 40, 10, 10},
      {"wholly outside", {120, 10, 5, 5, 0}, 100, 10, 0, 5},
  };
  const image::DecodedImage page = coordinate_page();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The page has this one text node, so exactly one crop is due, even for a box outside the
    // page. Crops therefore stay in step with the nodes by index.
    const Page scene_page = page_with(pid(1), {Node{nid(1), row.box, true, TextData{}}});
    const auto crops = crop_text_nodes(page, page_text_nodes(scene_page));
    ASSERT_EQ(crops.size(), 1u);
    EXPECT_EQ(crops[0].width, row.width);
    EXPECT_EQ(crops[0].height, row.height);
    // An empty crop has no first pixel to read, so only its size is checked.
    if (row.width > 0 && row.height > 0) {
      EXPECT_EQ(crops[0].pixels[0], row.x);
      EXPECT_EQ(crops[0].pixels[1], row.y);
    }
  }
}

constexpr std::uint32_t kRecognitionPageWidth = 120;
constexpr std::uint32_t kRecognitionPageHeight = 90;

// White with a grey line on every sixth row, whose value is its x coordinate (10 to 109). Boxes at
// different places therefore cut out different pixels, and a crop taken from the wrong box can
// show in the result.
store::DecodedImage recognition_page() {
  store::DecodedImage page{kRecognitionPageWidth, kRecognitionPageHeight, store::kRgba8,
                           std::vector<std::uint8_t>(std::size_t(kRecognitionPageWidth) * kRecognitionPageHeight * 4, 255)};
  for (std::uint32_t y = 10; y < 80; y += 6)
    for (std::uint32_t x = 10; x < 110; ++x)
      for (int c = 0; c < 3; ++c) page.pixels[(std::size_t(y) * kRecognitionPageWidth + x) * 4 + c] = static_cast<std::uint8_t>(x);
  return page;
}

// Stores the page image and creates a model cache of its own for each test. A test first adds the
// synthetic weights it needs to cache_, then loads its engine from there.
class RecognitionEngines : public app::testing::EngineRunFixture {
 protected:
  void SetUp() override {
    store_source(recognition_page());
    auto cache = ml::testing::TempHfCache::create();
    ASSERT_TRUE(cache);
    cache_.emplace(std::move(*cache));
  }

  // The fixed translation is a marker: an engine that wrote more than its own field would
  // overwrite or clear it.
  static Node text(NodeId id, Transform box, std::optional<std::string> content = std::nullopt, bool visible = true) {
    TextData data;
    data.text = std::move(content);
    data.translation = "kept";
    return Node{id, box, visible, data};
  }
  // Source, three text nodes (one hidden, one already read), a mask.
  Scene page_scene() const {
    // The mask sits between text nodes, so a node's place on the page differs from its place among
    // the text nodes. The last box runs from x = -4 to 26 and y = 70 to 100 on a page 90 high, so
    // it crosses two edges.
    return scene_with({page_with(pid(1), {source_node(), text(nid(2), Transform{8, 6, 50, 30, 0}, "old"),
                                          mask_node(nid(3), MaskRole::segment),
                                          text(nid(4), Transform{60, 40, 55, 45, 0}, std::nullopt, false),
                                          text(nid(5), Transform{-4, 70, 30, 30, 0})})});
  }

  // One updateNode per id, in order, each carrying only `patches[i]`.
  static void expect_updates(const std::vector<Op>& ops, std::span<const NodeId> ids,
                             const std::vector<TextDataPatch>& patches) {
    // The sizes are compared first because the loop indexes ops by the position of the id. The
    // caller must pass at least as many patches as ids.
    ASSERT_EQ(ops.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto* update = ops[i].get_if<Op::UpdateNode>();
      ASSERT_NE(update, nullptr);
      EXPECT_EQ(update->page, pid(1));
      EXPECT_EQ(update->id, ids[i]);
      // The whole patch is compared, so a change to visibility, transform or any further text
      // field fails here too.
      EXPECT_EQ(update->patch, (NodePatch{.data = patches[i]}));
    }
  }

  // Empty until SetUp has a cache to move in; the tests dereference it without asking.
  std::optional<ml::testing::TempHfCache> cache_;
};

// The expected texts come from a second recogniser loaded from the same files and fed crops made
// here, so the test checks the engine's wiring and not the quality of the reading.
TEST_F(RecognitionEngines, MangaOcrWritesTheTextOfEveryTextNode) {
  ASSERT_TRUE(ml::manga_ocr::testing::add_synthetic_manga_ocr(*cache_, {}, 3));
  auto engine = MangaOcrEngine::load_from(ml::cached_hf_files(cache_->cache_dir()), true);
  ASSERT_TRUE(engine) << engine.error().to_string();
  const Scene scene = page_scene();

  // What the recogniser reads from the padded rectangles, in node order.
  std::vector<image::DecodedImage> crops;
  // Crops follow page_text_nodes, the order in which the engine's operations are expected, so
  // index i means the same node in the crops, the results and the ids.
  for (const auto& node : page_text_nodes(*scene.page(pid(1))))
    crops.push_back(ml::crop_text_block(recognition_page(), text_block_from_text_node(node.transform, node.text())));
  auto expected = ml::manga_ocr::inference(*std::make_unique<ml::MangaOcr>(
                                               ml::MangaOcr::load(ml::cached_hf_files(cache_->cache_dir()), true).value()),
                                           crops);
  ASSERT_TRUE(expected);

  // Run twice on an unchanged job's scene: the engine ignores node choices.
  options_.text_node_ids = std::vector<NodeId>{nid(2)};
  // The options name node 2 alone, yet updates for 2, 4 and 5 must come back, including the hidden
  // node and the one that already had text.
  auto ops = run(**engine, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  const NodeId ids[] = {nid(2), nid(4), nid(5)};
  std::vector<TextDataPatch> patches(3);
  // Only the text is set; the fields left absent in a patch must be absent in the engine's patch
  // as well.
  for (std::size_t i = 0; i < 3; ++i) patches[i].text = (*expected)[i];
  expect_updates(*ops, ids, patches);
  const Scene after = applied(scene, *ops);
  const Page& page = *after.page(pid(1));
  // Source, mask and three text nodes: the engine updates nodes and adds none.
  EXPECT_EQ(page.nodes.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Node& node = *page.nodes.find(ids[i]);
    EXPECT_EQ(std::get<TextData>(node.kind).text, (*expected)[i]);
    EXPECT_EQ(std::get<TextData>(node.kind).translation, "kept");
  }
  EXPECT_FALSE(page.nodes.find(nid(4))->visible);

  // Nothing to read: no operation, and no source image needed.
  EXPECT_TRUE(run(**engine, scene, pid(9))->empty());
  // This page has no source either and still succeeds, so the engine must look for text nodes
  // before it asks for the image. The next case has a text node and fails for want of the source.
  EXPECT_TRUE(run(**engine, scene_with({page_with(pid(1), {mask_node(nid(3), MaskRole::bubble)})}))->empty());
  auto no_source = run(**engine, scene_with({page_with(pid(1), {text(nid(2), Transform{1, 1, 5, 5, 0})})}));
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().to_string(), "page has no Source image node");
}

// The expected predictions are computed with the engine's own detector on crops from
// crop_text_nodes, then snapped, which retraces the path the engine is to take.
TEST_F(RecognitionEngines, FontDetectionPredictsEveryTextNodeInsideThePage) {
  ASSERT_TRUE(ml::font_detector::testing::add_synthetic_font_detector(
      *cache_, ml::font_detector::FontBackboneKind::ResNet18, 5, 40));
  auto detector = ml::FontDetector::load(ml::cached_hf_files(cache_->cache_dir()), true,
                                         ml::font_detector::FontBackboneKind::ResNet18);
  ASSERT_TRUE(detector) << detector.error().to_string();
  // The expectation below goes through engine.detector(), so it uses the same reduced input side
  // as the run.
  const GlintpostFontEngine engine(detector->with_input_side(64));
  Scene scene = page_scene();
  // A box wholly right of the page has nothing to classify.
  Op outside = Op::AddNode{.page = pid(1), .node = text(nid(6), Transform{500, 10, 20, 20, 0}), .at = 5};
  ASSERT_TRUE(scene.apply(outside));

  const auto nodes = page_text_nodes(*scene.page(pid(1)));
  auto crops = crop_text_nodes(recognition_page(), nodes);
  // Node 6 was added at index 5, after the five existing nodes, so its empty crop is the last one.
  // Removing it leaves three crops that match nodes 2, 4 and 5.
  crops.pop_back();
  auto expected = engine.detector().inference(crops, 1);
  ASSERT_TRUE(expected) << expected.error().to_string();

  auto ops = run(engine, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  const NodeId ids[] = {nid(2), nid(4), nid(5)};
  std::vector<TextDataPatch> patches(3);
  for (std::size_t i = 0; i < 3; ++i) {
    FontPrediction prediction = (*expected)[i];
    // The detector returns raw colours and the engine stores snapped ones, so the expectation
    // needs this step before the comparison.
    snap_prediction_colours(prediction);
    ASSERT_EQ(prediction.top_fonts.size(), 1u);
    patches[i].font_prediction = prediction;
  }
  expect_updates(*ops, ids, patches);
  const Scene after = applied(scene, *ops);
  EXPECT_TRUE(std::get<TextData>(after.page(pid(1))->nodes.find(nid(4))->kind).font_prediction);
  // The node outside the page gets no operation at all, so its prediction stays unset while the
  // other nodes are still served.
  EXPECT_FALSE(std::get<TextData>(after.page(pid(1))->nodes.find(nid(6))->kind).font_prediction);
  EXPECT_EQ(std::get<TextData>(after.page(pid(1))->nodes.find(nid(2))->kind).text, "old");

  EXPECT_TRUE(run(engine, scene, pid(9))->empty());
  EXPECT_TRUE(run(engine, scene_with({page_with(pid(1), {source_node()})}))->empty());
}

// The registry's loaders read the model cache of the data root.
class RecognitionEngineLoading : public RecognitionEngines {
 protected:
  // The base SetUp must run first, because the data root is derived from its cache directory,
  // which lies two levels below the root.
  void SetUp() override {
    RecognitionEngines::SetUp();
    // The value is copied into a string at once: the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* old = std::getenv("VELUMI_DATA_ROOT")) saved_ = old;
    ::setenv("VELUMI_DATA_ROOT", cache_->cache_dir().parent_path().parent_path().c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the former value is put back, or the
    // variable removed if there was none, before another test runs.
    if (saved_) ::setenv("VELUMI_DATA_ROOT", saved_->c_str(), 1);
    else ::unsetenv("VELUMI_DATA_ROOT");
  }
  // Empty means that the variable was not set before the test.
  std::optional<std::string> saved_;
};

// The cases go from an empty cache to files that are present but unusable, so each load gets one
// step further before it fails.
TEST_F(RecognitionEngineLoading, ErrorsNameTheFileAndTheStep) {
  auto manga = manga_ocr_engine().load(nullptr, true);
  ASSERT_FALSE(manga);
  EXPECT_EQ(manga.error().to_string(), "HF model file `brightfen/manga-ocr/config.json` is not in the local cache");
  auto font = glintpost_font_detection_engine().load(nullptr, true);
  ASSERT_FALSE(font);
  EXPECT_EQ(font.error().to_string(),
            "HF model file `marrowen/glintpost-font-detection/glintpost-font-detection.safetensors` is not in the "
            "local cache");

  // An unreadable configuration: the loader's context over the read error.
  ASSERT_TRUE(ml::manga_ocr::testing::add_synthetic_manga_ocr(*cache_, {}, 3));
  // The byte 0xC0 cannot occur in valid UTF-8, so reading the file as text fails before any JSON
  // is parsed.
  const auto config = cache_->add_file(ml::manga_ocr::kRepository, ml::manga_ocr::kConfigFile, {0xC0, '{'}).value();
  manga = manga_ocr_engine().load(nullptr, true);
  ASSERT_FALSE(manga);
  EXPECT_EQ(manga.error().to_string(),
            "failed to parse model config: failed to read " + config.string() + ": stream did not contain valid UTF-8");

  // The font engine builds ResNet50 under the published prefix.
  ASSERT_TRUE(cache_->add_synthetic_safetensors(ml::font_detector::kRepository, ml::font_detector::kWeightsFile,
                                                {{"unrelated", {1}}}, {}));
  // The weights file now exists and opens but holds one unrelated tensor, so the error moves from
  // the missing file to the first tensor looked up, with its full prefix.
  font = glintpost_font_detection_engine().load(nullptr, true);
  ASSERT_FALSE(font);
  EXPECT_EQ(font.error().to_string(), "cannot find tensor `model._orig_mod.model.conv1.weight`");
}

}  // namespace
}  // namespace velumi::app::pipeline::engines
