// The comic text and bubble detector around its network: the tiles of tall
// pages, the merges and text blocks (on a fake single-image step), the
// decoding of one image's outputs (on hand-made outputs), and loading from
// the model's three files.

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "ml/comic_text_bubble_detector/comic_text_bubble_detector.h"
#include "ml/comic_text_bubble_detector/model_files.h"
#include "ml/comic_text_bubble_detector/network.h"
#include "ml/comic_text_bubble_detector/page_detection.h"
#include "ml/comic_text_bubble_detector/testing/synthetic_detector.h"
#include "ml/common/testing/synthetic_weights.h"

namespace velumi::ml::comic_text_bubble_detector {
namespace {

// Checks the steps around the network in isolation, then the whole detector on a tiny synthetic
// model. A page is cut into tiles, a detector callback runs on each tile, its boxes are moved back
// to page rows, and merging and class selection turn them into detections and text blocks.
// Replacing that callback with a fake makes every expected box computable by hand. Decoding is
// tested on hand-written logits and boxes, and loading on a temporary cache that records which
// files were asked for.
std::string error_of(const auto& result) { return result ? "(succeeded)" : result.error().to_string(); }

// Takes corner coordinates, not a corner with a size. The default score suits tests that do not
// look at scores.
LabeledDetection box(std::uint32_t class_id, float x1, float y1, float x2, float y2, float score = 0.9f) {
  return {.label = fmt::format("class{}", class_id), .class_id = class_id, .bbox = {x1, y1, x2, y2}, .score = score};
}

image::DecodedImage blank_page(std::uint32_t width, std::uint32_t height) {
  image::DecodedImage page;
  page.width = width;
  page.height = height;
  page.format = image::kRgb8;
  // The width is widened to std::size_t first, so the product is not computed in 32 bits.
  page.pixels.assign(std::size_t{width} * height * 3, 255);
  return page;
}

// At width 1000 a tile is 3000 rows high and the next starts 2400 rows further down, an overlap of
// 600. A short last tile is merged by stretching the one before it: 2200 / 3000 = 0.73 stays,
// while 2100 / 3000 = 0.7 is merged. For 3600 rows the second tile would have 1200 rows, a ratio
// of 0.4, which leaves one tile.
TEST(ComicTextBubbleTiles, TallPagesAreCutIntoOverlappingTiles) {
  struct Case {
    std::uint32_t width, height;
    std::vector<TileSpan> tiles;
  };
  const Case cases[] = {
      {1000, 3500, {{0, 3500}}},                                // ratio exactly 3.5: whole
      {1000, 3600, {{0, 3600}}},                                // tiled, the second tile merged away
      {1000, 7000, {{0, 3000}, {2400, 5400}, {4800, 7000}}},    // remainder 2200 / 3000 kept
      {1000, 6900, {{0, 3000}, {2400, 6900}}},                  // remainder exactly 0.7: merged
      {0, 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},         // a width of 0 counts as 1: one-row tiles
  };
  for (const Case& c : cases)
    EXPECT_EQ(plan_tiles(c.width, c.height, TilingParams{}), c.tiles) << c.width << " × " << c.height;
}

TEST(ComicTextBubbleTiles, ANarrowTallPageGetsAtMost32TilesCoveringEveryRow) {
  // Three times a width of 2 would be tiles of 6 rows, thousands of them for this page. The limit
  // of 32 forces much higher tiles, at least 625 rows on average.
  const std::vector<TileSpan> tiles = plan_tiles(2, 20000, TilingParams{});
  ASSERT_EQ(tiles.size(), 32u);
  EXPECT_EQ(tiles.front().top, 0u);
  EXPECT_EQ(tiles.back().bottom, 20000u);
  for (std::size_t i = 1; i < tiles.size(); ++i) {
    // Tiles may just touch or overlap. A start below the previous end would leave rows that no
    // tile sees.
    EXPECT_LE(tiles[i].top, tiles[i - 1].bottom) << i;  // no gap between tiles
    EXPECT_GT(tiles[i].bottom, tiles[i].top) << i;
  }
}

TEST(ComicTextBubblePage, TileDetectionsComeBackInPageRows) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  const SingleImageDetector fake = [&](const image::DecodedImage& image) -> Result<std::vector<LabeledDetection>> {
    seen.emplace_back(image.width, image.height);
    // One balloon near the top of every tile, at a different column per tile.
    const auto x = static_cast<float>(seen.size() * 100);
    return std::vector{box(0, x, 10, x + 50, 40)};
  };
  auto page = detect_page(blank_page(1000, 7000), TilingParams{}, fake);
  ASSERT_TRUE(page) << page.error().to_string();
  // The callback receives cropped images, so the last one is only 7000 - 4800 = 2200 rows high.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1000, 3000}, {1000, 3000}, {1000, 2200}}));
  ASSERT_EQ(page->detections.size(), 3u);
  // The second tile starts at row 2400, so rows 10 to 40 become 2410 to 2440. Columns stay as they
  // are because tiles span the full width.
  EXPECT_EQ(page->detections[1].bbox, (std::array<float, 4>{200, 2410, 250, 2440}));
  EXPECT_EQ(page->detections[2].bbox, (std::array<float, 4>{300, 4810, 350, 4840}));
  EXPECT_TRUE(page->text_blocks.empty());  // class 0 is never text
  EXPECT_EQ(page->width, 1000u);
  EXPECT_EQ(page->height, 7000u);

  // The fake derives its column from this list, so it has to be emptied before the next page.
  seen.clear();
  ASSERT_TRUE(detect_page(blank_page(1000, 3500), TilingParams{}, fake));
  // A page at the limit of 3.5 goes to the detector in one piece.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1000, 3500}}));

  // A failing tile fails the page.
  int calls = 0;
  const SingleImageDetector failing = [&](const image::DecodedImage&) -> Result<std::vector<LabeledDetection>> {
    // The first tile succeeds, so the test also shows that its result is not returned as a partial
    // page.
    if (++calls == 2) return fail("tile broke");
    return std::vector<LabeledDetection>{};
  };
  EXPECT_EQ(error_of(detect_page(blank_page(1000, 7000), TilingParams{}, failing)), "tile broke");
}

TEST(ComicTextBubblePage, SmallBoxesAreDroppedAfterClamping) {
  // Widths 5 and 5.5, then 5 and 5.5 once clamped to the page.
  const auto kept = clamp_and_filter({box(1, 10, 10, 15, 50), box(1, 10, 10, 15.5f, 50), box(1, -20, 10, 5, 50),
                                      box(1, 94.5f, 10, 120, 50)},
                                     100, 100);
  // The third box is 25 wide as given but only 5 once its left edge moves from -20 to 0, so it
  // goes. The fourth shrinks from 25.5 to 5.5 and stays. Filtering before clamping would have kept
  // both.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].bbox, (std::array<float, 4>{10, 10, 15.5f, 50}));
  EXPECT_EQ(kept[1].bbox, (std::array<float, 4>{94.5f, 10, 100, 50}));
}

TEST(ComicTextBubblePage, SameClassDuplicatesMerge) {
  // One box inside another: the larger box, the higher score.
  auto nested = merge_same_class({box(0, 10, 10, 100, 100, 0.9f), box(0, 20, 20, 60, 60, 0.95f)}, 1000);
  // The overlap measured as IoU is only 1600 / 8100, about 0.2. The pair merges because the
  // smaller box lies wholly inside the larger.
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].bbox, (std::array<float, 4>{10, 10, 100, 100}));
  EXPECT_FLOAT_EQ(nested[0].score, 0.95f);
  // The same pair of different classes stays apart.
  EXPECT_EQ(merge_same_class({box(1, 10, 10, 100, 100), box(2, 20, 20, 60, 60)}, 1000).size(), 2u);
  // Two lines stacked with a small gap, aligned left and right: their union.
  auto stacked = merge_same_class({box(1, 100, 100, 300, 130), box(1, 102, 132, 298, 162)}, 1000);
  // The boxes do not overlap at all: 2 rows separate them, and their left and right edges differ
  // by 2.
  ASSERT_EQ(stacked.size(), 1u);
  EXPECT_EQ(stacked[0].bbox, (std::array<float, 4>{100, 100, 300, 162}));
  // Far apart: both stay.
  EXPECT_EQ(merge_same_class({box(1, 100, 100, 300, 130), box(1, 100, 400, 300, 430)}, 1000).size(), 2u);
}

TEST(ComicTextBubblePage, TextClassesMergeAtHalfOverlapOrThirtyPercentContainment) {
  struct Case {
    std::string name;
    LabeledDetection a, b;
    std::size_t blocks;
  };
  const Case cases[] = {
      // Shifted by 40: IoU 0.43, intersection 0.6 of the smaller.
      {"containment 0.6", box(1, 0, 0, 100, 100), box(2, 40, 0, 140, 100), 1},
      // A narrow box 40 % and 29 % inside a square one.
      {"containment 0.4", box(1, 0, 0, 100, 100), box(2, 90, 0, 115, 100), 1},
      {"containment 0.29", box(1, 0, 0, 100, 100), box(2, 90, 0, 124.5f, 100), 2},
      {"containment 0.2", box(1, 0, 0, 1000, 1000), box(2, 980, 0, 1080, 100), 2},
      {"apart", box(1, 0, 0, 100, 100), box(2, 200, 0, 300, 100), 2},
  };
  for (const Case& c : cases) {
    const auto merged = merge_text_detections({c.a, c.b});
    EXPECT_EQ(merged.size(), c.blocks) << c.name;
  }
  // The merged cluster keeps the union and the larger score.
  const auto merged = merge_text_detections({box(1, 0, 0, 100, 100, 0.4f), box(2, 40, 0, 140, 100, 0.8f)});
  // The cluster must be a single box before its first element is read.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].bbox, (std::array<float, 4>{0, 0, 140, 100}));
  EXPECT_FLOAT_EQ(merged[0].score, 0.8f);
}

// The four boxes lie far apart so that no merge changes the counts. Classes 0 and 3 remain among
// the detections and are left out of the text blocks only.
TEST(ComicTextBubblePage, OnlyClassesOneAndTwoBecomeTextBlocks) {
  const SingleImageDetector fake = [](const image::DecodedImage&) -> Result<std::vector<LabeledDetection>> {
    return std::vector{box(0, 10, 10, 90, 90, 0.9f), box(1, 200, 10, 260, 40, 0.8f), box(2, 300, 300, 380, 340, 0.7f),
                       box(3, 500, 500, 580, 580, 0.6f)};
  };
  auto page = detect_page(blank_page(1000, 1000), TilingParams{}, fake);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->detections.size(), 4u);
  ASSERT_EQ(page->text_blocks.size(), 2u);
  for (const TextBlock& block : page->text_blocks) {
    EXPECT_EQ(block.detector, std::string(kComicTextBubbleDetectorName));
    // The blocks come from boxes alone, so there are no line outlines to report.
    EXPECT_FALSE(block.line_polygons);
  }
  // Clusters finish from the end of the text list.
  EXPECT_EQ(page->text_blocks[0].x, 300.0f);
  // Blocks store a corner and a size, so the width is 380 - 300.
  EXPECT_EQ(page->text_blocks[0].width, 80.0f);
  EXPECT_FLOAT_EQ(page->text_blocks[0].confidence, 0.7f);
  EXPECT_EQ(page->text_blocks[1].x, 200.0f);
}

TEST(ComicTextBubbleDecoding, KeepsTheBestPairsOfAllQueriesAndClasses) {
  // Two queries of three classes: query 0 is sure of classes 0 and 1, query
  // 1 of nothing, so query 0 is kept twice.
  const std::vector<float> logits = {5.0f, 4.0f, -9.0f, -9.0f, -9.0f, -9.0f};
  // Each box is centre x, centre y, width and height as fractions of the image.
  const std::vector<float> boxes = {0.5f, 0.25f, 0.2f, 0.1f, 0.5f, 0.5f, 0.1f, 0.1f};
  // Class 1 has no entry on purpose, to show the made-up name "label_1".
  const StringMap labels = {{"0", "bubble"}};
  auto decoded = decode_single_image({.queries = 2, .classes = 3, .logits = logits, .boxes = boxes}, 3, labels, 0.3f,
                                     200, 100);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].class_id, 0u);
  EXPECT_EQ((*decoded)[0].label, "bubble");
  EXPECT_EQ((*decoded)[1].class_id, 1u);
  EXPECT_EQ((*decoded)[1].label, "label_1");
  // On a 200 × 100 image the centre is (100, 25) and the size 40 × 10, which gives columns 80 to
  // 120 and rows 20 to 30.
  EXPECT_EQ((*decoded)[0].bbox, (std::array<float, 4>{80, 20, 120, 30}));
  EXPECT_NEAR((*decoded)[0].score, 1.0 / (1.0 + std::exp(-5.0)), 1e-6);

  // A score of exactly the threshold is kept.
  const float logit = std::log(0.3f / 0.7f);
  // The threshold is computed from the logit in the same float arithmetic, because 0.3 itself
  // could differ from the decoded score in its last bit.
  const float score = 1.0f / (1.0f + std::exp(-logit));
  const std::vector<float> one = {logit};
  auto edge = decode_single_image({.queries = 1, .classes = 1, .logits = one, .boxes = std::span(boxes).first(4)}, 1,
                                  {}, score, 10, 10);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->size(), 1u);
  // The same output with the threshold raised by the smallest possible float step, which is enough
  // to drop the pair.
  auto above = decode_single_image({.queries = 1, .classes = 1, .logits = one, .boxes = std::span(boxes).first(4)}, 1,
                                   {}, std::nextafter(score, 1.0f), 10, 10);
  ASSERT_TRUE(above);
  EXPECT_TRUE(above->empty());
}

TEST(ComicTextBubbleDecoding, RefusesOutputsOfAnotherShape) {
  // Eight values fit both shapes below, 2 queries × 4 and 2 images × 1 query × 4. The buffers are
  // never the wrong length, so only the declared shape is refused.
  const std::vector<float> logits(8, 0.0f), boxes(8, 0.5f);
  EXPECT_EQ(error_of(decode_single_image({.queries = 2, .classes = 4, .logits = logits, .boxes = boxes}, 3, {}, 0.3f,
                                         10, 10)),
            "model output label count mismatch: expected 3, got 4");
  EXPECT_EQ(error_of(decode_single_image({.batch = 2, .queries = 1, .classes = 4, .logits = logits, .boxes = boxes}, 4,
                                         {}, 0.3f, 10, 10)),
            "only single-image inference is supported, got batch_size=2");
}

// The model's files through a source that records what was asked for.
struct RecordingFiles {
  ml::testing::TempHfCache cache = ml::testing::TempHfCache::create().value();
  std::vector<std::string> asked;

  ModelFileSource source() {
    return [this, files = cached_hf_files(cache.cache_dir())](std::string_view repository, std::string_view name) {
      // The name is noted before the lookup, so a request for a file that is not in the cache is
      // recorded too.
      asked.emplace_back(name);
      return files(repository, name);
    };
  }
  // Returns void because a gtest ASSERT leaves the enclosing function with a plain return. A
  // failure here ends the helper, not the test that called it.
  void add_text(std::string_view name, const std::string& text) {
    ASSERT_TRUE(cache.add_file(kRepository, name, std::vector<std::uint8_t>(text.begin(), text.end())));
  }
};

// The configuration is refused and the weight file holds plain text, yet all three names were
// asked for. The error is about the configuration, so the weights had not been parsed by then.
TEST(ComicTextBubbleLoader, FetchesAllThreeFilesBeforeReadingAny) {
  RecordingFiles files;
  files.add_text(kConfigFile, R"({"decoder_method": "discrete"})");
  files.add_text(kPreprocessorConfigFile, testing::detector_preprocessor_json(testing::tiny_detector_preprocessor()));
  files.add_text(kWeightsFile, "not read");
  auto detector = ComicTextBubbleDetector::load_on(files.source(), ComputeDevice::cpu());
  EXPECT_EQ(error_of(detector), R"(unsupported RT-DETR decoder method "discrete"; only default is supported)");
  EXPECT_EQ(files.asked, (std::vector<std::string>{"config.json", "preprocessor_config.json", "model.safetensors"}));
}

TEST(ComicTextBubbleLoader, ConfigurationFailuresNameTheFile) {
  RecordingFiles files;
  files.add_text(kConfigFile, testing::detector_config_json(testing::tiny_detector_config()));
  const std::string preprocessor = testing::detector_preprocessor_json(testing::tiny_detector_preprocessor());
  // Half of a JSON object is malformed, so parsing fails while the configuration before it is
  // sound.
  files.add_text(kPreprocessorConfigFile, preprocessor.substr(0, preprocessor.size() / 2));
  files.add_text(kWeightsFile, "not read");
  auto detector = ComicTextBubbleDetector::load_on(files.source(), ComputeDevice::cpu());
  ASSERT_FALSE(detector);
  const auto path = files.cache.cache_dir();
  const std::vector<std::string>& chain = detector.error().chain();
  // The chain runs from the outermost message to the cause: two that name the file, then at least
  // one saying what went wrong in it.
  ASSERT_GE(chain.size(), 3u);
  EXPECT_TRUE(chain[0].starts_with("failed to parse ") && chain[0].ends_with("preprocessor_config.json")) << chain[0];
  EXPECT_EQ(chain[1], chain[0]);
}

TEST(ComicTextBubbleLoader, LoadsTheTinyModelAndDetectsAPage) {
  RecordingFiles files;
  ASSERT_TRUE(testing::add_synthetic_detector_model(files.cache, testing::tiny_detector_config(),
                                                    testing::tiny_detector_preprocessor(), 7));
  auto detector = ComicTextBubbleDetector::load(files.source(), /*cpu_only=*/true);
  ASSERT_TRUE(detector) << detector.error().to_string();
  EXPECT_EQ(detector->dtype, DType::f32);
  EXPECT_EQ(detector->tiling.max_aspect_ratio, 3.5f);
  EXPECT_EQ(detector->tiling.last_tile_merge_ratio, 0.7f);
  // The best pair of each of the 10 queries, in the image's pixels,
  // whatever the network's input size.
  auto found = detect_single_image(*detector, 0.0f, blank_page(120, 90));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->size(), 10u);
  for (const LabeledDetection& d : *found) {
    EXPECT_GE(d.bbox[0], 0.0f);
    EXPECT_LE(d.bbox[2], 120.0f);
    EXPECT_LE(d.bbox[3], 90.0f);
  }
  // At 900 / 120 = 7.5 the page is above the limit of 3.5, so this run goes through the tiles with
  // the real network.
  EXPECT_TRUE(inference(*detector, blank_page(120, 900)));

  // Without resizing, only an image of the configured size is read.
  ComicTextBubbleDetector fixed = *detector;
  fixed.preprocessor.do_resize = false;
  EXPECT_EQ(error_of(detect_single_image(fixed, 0.3f, blank_page(120, 90))),
            "image is 120 × 90 but the detector takes 64 × 64 without resizing");
  // The size named in the message is accepted, which shows that the size was the only objection.
  EXPECT_TRUE(detect_single_image(fixed, 0.3f, blank_page(64, 64)));
}

}  // namespace
}  // namespace velumi::ml::comic_text_bubble_detector
