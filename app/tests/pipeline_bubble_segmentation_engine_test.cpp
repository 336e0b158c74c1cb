// The "speech-bubble-segmentation" engine: the label image made of a
// segmentation (area order, numbers 1 … 255, edge cuts, empty crops), and the
// engine on synthetic full-size weights: the stored mask, its node replaced
// on a second run, run and load errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/model_images.h"
#include "app/pipeline/engines/speech_bubble_segmentation_engine.h"
#include "app/tests/support/data_root_override.h"
#include "app/tests/support/engine_run_fixture.h"
#include "base/tests/scratch_dir.h"
#include "core/tests/scene_fixtures.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/speech_bubble_segmentation/testing/synthetic_segmenter.h"

namespace velumi::app::pipeline::engines {
namespace {

using namespace velumi::core;
using namespace velumi::core::testing;
using ml::speech_bubble_segmentation::BubbleInstance;
using ml::speech_bubble_segmentation::BubbleSegmentation;

// A crop of `w` × `h` at (x, y), every byte inside; `area` as the model counted it.
BubbleInstance filled(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                      std::optional<std::uint32_t> area = std::nullopt) {
  BubbleInstance b;
  b.x = x, b.y = y, b.width = w, b.height = h;
  b.mask.assign(std::size_t(w) * h, 255);
  b.area = area.value_or(w * h);
  return b;
}

std::uint8_t label_at(const store::DecodedImage& labels, std::uint32_t x, std::uint32_t y) {
  return labels.pixels[std::size_t(y) * labels.width + x];
}

TEST(BubbleLabelImage, NumbersBalloonsLargestFirstAndCutsThemAtThePage) {
  // No balloons: an all-zero image of the page's size.
  const store::DecodedImage empty = bubble_label_image(BubbleSegmentation{{}, 7, 5});
  EXPECT_EQ(std::tuple(empty.width, empty.height, empty.format), std::tuple(7u, 5u, store::kGrey8));
  ASSERT_EQ(empty.pixels.size(), 35u);
  EXPECT_TRUE(std::ranges::all_of(empty.pixels, [](std::uint8_t v) { return v == 0; }));

  // A small balloon inside a large one, listed first by the model (higher score).
  BubbleInstance ring = filled(2, 2, 4, 4);
  ring.mask[1 * 4 + 1] = 0;  // a hole the small balloon does not cover
  ring.area = 15;
  const BubbleSegmentation nested{{filled(3, 3, 2, 2), ring}, 10, 8};
  const store::DecodedImage labels = bubble_label_image(nested);
  struct Pixel {
    std::uint32_t x, y;
    std::uint8_t label;
  };
  for (const Pixel& p : {Pixel{2, 2, 1}, Pixel{5, 5, 1}, Pixel{3, 3, 2}, Pixel{4, 4, 2}, Pixel{1, 1, 0},
                         Pixel{6, 2, 0}, Pixel{9, 7, 0}})
    EXPECT_EQ(label_at(labels, p.x, p.y), p.label) << p.x << "," << p.y;

  // Equal areas keep the model's order; an empty crop or one that starts off
  // the page still uses up its number; crops past the right and bottom edges
  // are cut there.
  BubbleInstance no_pixels = filled(0, 0, 0, 3, 9);
  const BubbleSegmentation mixed{{filled(0, 0, 2, 2), filled(8, 6, 4, 4, 4), no_pixels, filled(20, 0, 3, 3, 3),
                                  filled(4, 0, 2, 2)},
                                 10, 8};
  const store::DecodedImage cut = bubble_label_image(mixed);
  // Sorted by area: no_pixels (9, label 1), (0,0) (4, label 2), (8,6) (4, label 3), (4,0) (4, label 4),
  // off the page (3, label 5).
  EXPECT_EQ(label_at(cut, 0, 0), 2);
  EXPECT_EQ(label_at(cut, 8, 6), 3);
  EXPECT_EQ(label_at(cut, 9, 7), 3);
  EXPECT_EQ(label_at(cut, 4, 0), 4);
  EXPECT_EQ(std::ranges::count(cut.pixels, 1), 0);
  EXPECT_EQ(std::ranges::count(cut.pixels, 3), 4);
  EXPECT_EQ(std::ranges::count(cut.pixels, 5), 0);

  // A mask shorter than its crop is read only as far as it goes.
  BubbleInstance short_mask = filled(1, 1, 3, 3);
  short_mask.mask.resize(4);
  const store::DecodedImage partial = bubble_label_image(BubbleSegmentation{{short_mask}, 5, 5});
  EXPECT_EQ(std::ranges::count(partial.pixels, 1), 3);  // the first row only

  // 300 one-pixel-apart balloons with areas 1 … 300: the 255 largest get 1 … 255.
  BubbleSegmentation many{{}, 300, 1};
  for (std::uint32_t i = 0; i < 300; ++i) many.instances.push_back(filled(i, 0, 1, 1, i + 1));
  const store::DecodedImage numbered = bubble_label_image(many);
  for (std::uint32_t i = 0; i < 300; ++i)
    EXPECT_EQ(label_at(numbered, i, 0), i < 45 ? 0 : 300 - i) << i;
}

// --- On synthetic weights ---------------------------------------------------

constexpr std::uint32_t kBubblePageWidth = 120;
constexpr std::uint32_t kBubblePageHeight = 90;

store::DecodedImage patterned_page() {
  store::DecodedImage page{kBubblePageWidth, kBubblePageHeight, store::kRgba8,
                           std::vector<std::uint8_t>(std::size_t(kBubblePageWidth) * kBubblePageHeight * 4, 255)};
  for (std::size_t i = 0; i < page.pixels.size(); ++i)
    if (i % 4 != 3) page.pixels[i] = static_cast<std::uint8_t>((i * 37) % 256);
  return page;
}

// The full-size "m" network at a 64-pixel input. `confidence` is the
// configuration's default threshold: 0 keeps every box, 2 none. Both
// segmenters read the same weight file, made once.
const ml::SpeechBubbleSegmenter& synthetic_segmenter(float confidence) {
  namespace sbs = ml::speech_bubble_segmentation;
  auto make = [](float threshold) {
    static const std::vector<std::uint8_t> weights =
        ml::testing::encode_safetensors(sbs::testing::segmenter_weights({}, 4, ml::DType::bf16));
    auto cache = ml::testing::TempHfCache::create();
    EXPECT_TRUE(cache);
    auto config = sbs::testing::default_config(64);
    config.default_confidence_threshold = threshold;
    const std::string text = sbs::testing::config_json(config);
    EXPECT_TRUE(cache->add_file(sbs::kRepository, sbs::kConfigFile, {text.begin(), text.end()}));
    EXPECT_TRUE(cache->add_file(sbs::kRepository, sbs::kWeightsFile, weights));
    auto loaded = ml::SpeechBubbleSegmenter::load(ml::cached_hf_files(cache->cache_dir()), true);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().to_string();
      std::abort();
    }
    return std::move(*loaded);
  };
  if (confidence == 0.0f) {
    static const ml::SpeechBubbleSegmenter every = make(0.0f);
    return every;
  }
  static const ml::SpeechBubbleSegmenter none = make(2.0f);
  return none;
}

class BubbleEngineOnSyntheticWeights : public app::testing::EngineRunFixture {
 protected:
  void SetUp() override { store_source(patterned_page()); }
};

TEST_F(BubbleEngineOnSyntheticWeights, StoresTheLabelImageAndReplacesItOnTheNextRun) {
  const BubbleSegmentationEngine engine(synthetic_segmenter(0.0f));
  auto expected = ml::speech_bubble_segmentation::inference(synthetic_segmenter(0.0f),
                                                            model_page_image(patterned_page()));
  ASSERT_TRUE(expected) << expected.error().to_string();
  ASSERT_GE(expected->instances.size(), 2u);
  const store::DecodedImage labels = bubble_label_image(*expected);

  const Scene scene = scene_with({page_with(pid(1), {source_node()})});
  auto ops = run(engine, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  ASSERT_EQ(ops->size(), 1u);
  const auto* add = (*ops)[0].get_if<Op::AddNode>();
  ASSERT_NE(add, nullptr);
  const auto& data = std::get<MaskData>(add->node.kind);
  EXPECT_EQ(data.role, MaskRole::bubble);
  const std::vector<std::uint8_t> stored = stored_gray(data.blob);
  EXPECT_EQ(stored, labels.pixels);
  EXPECT_TRUE(std::ranges::any_of(stored, [](std::uint8_t v) { return v == 1; }));

  // The second run updates the node the first one added: still one bubble mask.
  const Scene after = applied(scene, *ops);
  auto again = run(engine, after);
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_EQ(again->size(), 1u);
  const auto* update = (*again)[0].get_if<Op::UpdateNode>();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->id, add->node.id);
  EXPECT_EQ(*std::get<MaskDataPatch>(*update->patch.data).blob, data.blob);
}

TEST_F(BubbleEngineOnSyntheticWeights, APageWithoutBalloonsStillGetsItsMask) {
  const BubbleSegmentationEngine engine(synthetic_segmenter(2.0f));
  const Scene scene = scene_with({page_with(pid(1), {source_node(), mask_node(nid(5), MaskRole::bubble)})});
  auto ops = run(engine, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  ASSERT_EQ(ops->size(), 1u);
  const auto* update = (*ops)[0].get_if<Op::UpdateNode>();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->id, nid(5));
  const auto stored = stored_gray(*std::get<MaskDataPatch>(*update->patch.data).blob);
  EXPECT_TRUE(std::ranges::all_of(stored, [](std::uint8_t v) { return v == 0; }));

  // Run errors produce no operation.
  auto missing = run(engine, scene_with({page_with(pid(1), {mask_node(nid(5), MaskRole::bubble)})}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "page has no Source image node");
}

// The registry's loader reads the model cache of the data root.
TEST(BubbleEngineLoading, ErrorsOfTheSegmenterAreReturnedUnchanged) {
  ScratchDir empty;
  std::optional<app::testing::DataRootOverride> root(std::in_place, empty.path());
  auto nothing = speech_bubble_segmentation_engine().load(nullptr, true);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(),
            "failed to download config.json from brightfen/speech-bubble-segmentation: HF model file "
            "`brightfen/speech-bubble-segmentation/config.json` is not in the local cache");

  namespace sbs = ml::speech_bubble_segmentation;
  struct Row {
    std::string config;
    std::string message;  // "{0}" is the configuration file's path
  };
  auto variant_n = sbs::testing::default_config();
  variant_n.variant = "n";
  const Row rows[] = {
      {R"({"model_type":"yolov8-seg",)",
       "failed to parse {0}: failed to parse {0}: EOF while parsing a value at line 1 column 27"},
      {sbs::testing::config_json(variant_n), "unsupported YOLOv8 segmentation variant n"},
  };
  for (const Row& row : rows) {
    auto cache = ml::testing::TempHfCache::create();
    ASSERT_TRUE(cache);
    auto path = cache->add_file(sbs::kRepository, sbs::kConfigFile,
                                std::vector<std::uint8_t>(row.config.begin(), row.config.end()));
    ASSERT_TRUE(path);
    ASSERT_TRUE(cache->add_file(sbs::kRepository, sbs::kWeightsFile, {0}));
    root.emplace(cache->cache_dir().parent_path().parent_path());
    auto loaded = speech_bubble_segmentation_engine().load(nullptr, true);
    ASSERT_FALSE(loaded) << row.config;
    EXPECT_EQ(loaded.error().to_string(), fmt::format(fmt::runtime(row.message), path->string()));
  }
}

}  // namespace
}  // namespace velumi::app::pipeline::engines
