// The "pp-doclayout-v3" engine: which layout regions become text nodes (label,
// size and duplicate rules, box normalisation, direction), a run on a tiny
// synthetic layout model (the page's text replaced in the model's order), and
// the loader's error chain.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/pipeline/engines/pp_doclayout_engine.h"
#include "app/tests/support/engine_run_fixture.h"
#include "core/tests/scene_fixtures.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/pp_doclayout_v3/model_files.h"
#include "ml/pp_doclayout_v3/testing/synthetic_layout.h"

namespace velumi::app::pipeline::engines {
namespace {

using namespace velumi::core;
using namespace velumi::core::testing;
using ml::pp_doclayout_v3::LayoutRegion;

// The defaults pass both the label and the size-independent rules, so a case needs to spell out
// only the property it is about.
LayoutRegion region(std::array<float, 4> box, std::string label = "text", float score = 0.8f) {
  LayoutRegion r;
  r.label = std::move(label);
  r.box = box;
  r.score = score;
  return r;
}

// Keeps the order of the nodes, so a comparison also checks which region came first; the floats
// are compared exactly.
std::vector<std::array<float, 4>> boxes_of(const std::vector<PendingTextNode>& nodes) {
  std::vector<std::array<float, 4>> out;
  for (const auto& n : nodes) out.push_back(n.bbox);
  return out;
}

// Each row goes through layout_text_nodes alone, so the duplicate rule cannot interfere and a
// missing box can only come from the label, size or corner checks.
TEST(LayoutEngineRules, LabelsSizesBoxesAndDirections) {
  struct Row {
    const char* what;
    LayoutRegion region;
    // Empty when the region must be dropped; otherwise the box after its corners are put in order
    // and clamped to the page's left edge.
    std::vector<std::array<float, 4>> kept;
  };
  // Two size limits are probed separately. 6 × 8 = 48 px² is just enough, and 6 × 7.9 = 47.4 is
  // too small in area, while the 5.9 × 50 box has 295 px² and fails on width alone. Labels match
  // without regard to case, but "table_of_contents" shows that merely containing "content" is not
  // enough.
  const Row rows[] = {
      {"6 × 8 (48 px²)", region({10, 10, 16, 18}), {{10, 10, 16, 18}}},
      {"6 × 7.9", region({10, 10, 16, 17.9f}), {}},
      {"5.9 wide", region({10, 10, 15.9f, 60}), {}},
      {"NaN corner", region({NAN, 10, 40, 40}), {}},
      {"corners swapped", region({40, 30, 10, 10}), {{10, 10, 40, 30}}},
      {"left of the page", region({-5, 10, 20, 30}), {{0, 10, 20, 30}}},
      {"Content", region({0, 0, 20, 20}, "Content"), {{0, 0, 20, 20}}},
      {"paragraph_title", region({0, 0, 20, 20}, "paragraph_title"), {{0, 0, 20, 20}}},
      {"TEXT", region({0, 0, 20, 20}, "TEXT"), {{0, 0, 20, 20}}},
      {"figure", region({0, 0, 20, 20}, "figure"), {}},
      {"table_of_contents", region({0, 0, 20, 20}, "table_of_contents"), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(boxes_of(layout_text_nodes({row.region})), row.kept);
  }

  // 115 / 100 = 1.15 is tall enough for vertical text, while the 114 high box below, at 1.14,
  // stays horizontal. The font size of 100 is the box's width, here also its shorter side.
  const auto tall = layout_text_nodes({region({0, 0, 100, 115}, "text", 0.6f)});
  ASSERT_EQ(tall.size(), 1u);
  EXPECT_EQ(tall[0].data.source_direction, TextDirection::vertical);
  EXPECT_EQ(tall[0].data.confidence, 0.6f);
  EXPECT_EQ(tall[0].data.detected_font_size_px, 100.0f);
  EXPECT_EQ(tall[0].data.detector, "pp-doclayout-v3");
  EXPECT_EQ(tall[0].data.source_lang, "unknown");
  EXPECT_EQ(tall[0].data.rotation_deg, 0.0f);
  // Detection leaves these three optionals unset; a region carries no text yet.
  EXPECT_FALSE(tall[0].data.line_polygons || tall[0].data.text || tall[0].data.rendered_direction);
  EXPECT_EQ(layout_text_nodes({region({0, 0, 100, 114})})[0].data.source_direction, TextDirection::horizontal);
}

TEST(LayoutEngineRules, DuplicatesLoseToTheEarlierRegion) {
  // The second box has 90 % of its area inside the first: dropped. At 89 %
  // (and under 90 % of the first's area) both stay.
  const LayoutRegion large = region({0, 0, 100, 100});
  EXPECT_EQ(layout_text_nodes({large, region({10, 10, 20, 110})}).size(), 1u);  // 900 of 1000
  EXPECT_EQ(layout_text_nodes({large, region({10, 11, 20, 111})}).size(), 2u);  // 890 of 1000
  // A small box wholly inside a large one: the later of the two goes.
  const LayoutRegion small = region({10, 10, 20, 20});
  // The overlap is 100 px², only 1 % of the large box but all of the small one, so the share has
  // to be tested against either box's area, not just the later one's.
  EXPECT_EQ(boxes_of(layout_text_nodes({small, large})), (std::vector<std::array<float, 4>>{{10, 10, 20, 20}}));
  EXPECT_EQ(boxes_of(layout_text_nodes({large, small})), (std::vector<std::array<float, 4>>{{0, 0, 100, 100}}));
}

// Gives each test a stored page image and its own empty model cache, which the test must fill
// before it calls a loader.
class LayoutEngine : public app::testing::EngineRunFixture {
 protected:
  void SetUp() override {
    store::DecodedImage page{160, 120, store::kRgba8, std::vector<std::uint8_t>(160 * 120 * 4)};
    // A repeatable pattern rather than a flat page: bytes run 0, 31, 62 and so on, wrapping at 253
    // (byte 9 is 279 - 253 = 26), so each value fits in eight bits.
    for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 31) % 253);
    store_source(page);
    auto cache = ml::testing::TempHfCache::create();
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // cache_ without checking it.
    ASSERT_TRUE(cache);
    cache_.emplace(std::move(*cache));
  }
  std::optional<ml::testing::TempHfCache> cache_;
};

TEST_F(LayoutEngine, ReplacesTheTextNodesInTheModelsOrder) {
  auto config = ml::pp_doclayout_v3::testing::tiny_layout_config();
  config.id2label.clear();
  // Ids 4, 9, 14, 19 and 24 become "figure" and the other twenty "text", so detections can survive
  // the label rule while some classes are still filtered out.
  for (int i = 0; i < 25; ++i) config.id2label[fmt::format("{}", i)] = i % 5 == 4 ? "figure" : "text";
  ASSERT_TRUE(ml::pp_doclayout_v3::testing::add_synthetic_layout_model(
      *cache_, config, ml::pp_doclayout_v3::testing::tiny_layout_preprocessor(), 4));
  auto engine = PpDocLayoutEngine::load_from(ml::cached_hf_files(cache_->cache_dir()), true);
  ASSERT_TRUE(engine) << engine.error().to_string();
  // A second instance loaded from the same cached files supplies the expected regions
  // independently of the engine's run.
  auto model = ml::pp_doclayout_v3::PPDocLayoutV3::load(ml::cached_hf_files(cache_->cache_dir()), true);
  ASSERT_TRUE(model);

  TextData old;
  old.text = "old";
  // The old text node sits between the source image and the mask, so removing it shifts the mask's
  // index.
  const Scene scene = scene_with({page_with(pid(1), {source_node(), Node{nid(2), Transform{1, 1, 9, 9, 0}, true, old},
                                                      mask_node(nid(3), MaskRole::segment)})});
  auto ops = run(**engine, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  // What the model finds, through the rules, in its own order.
  const store::DecodedImage source = blobs_->load_image(source_).value();
  // The threshold has to equal the one the engine uses, or the two region lists could differ.
  auto layout = model->detect_layout(source, 0.25f);
  ASSERT_TRUE(layout);
  const std::vector<PendingTextNode> expected = layout_text_nodes(layout->regions);
  ASSERT_FALSE(expected.empty()) << "the synthetic model should find text on the page";

  ASSERT_EQ(ops->size(), 1 + expected.size());
  const auto* removal = (*ops)[0].get_if<Op::RemoveNode>();
  ASSERT_NE(removal, nullptr);
  EXPECT_EQ(removal->id, nid(2));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto* add = (*ops)[1 + i].get_if<Op::AddNode>();
    ASSERT_NE(add, nullptr);
    // Once the old node is gone the source and the mask hold indices 0 and 1, so additions start
    // at 2; this relies on the removal being the first op.
    EXPECT_EQ(add->at, 2 + i);
    const auto& [x1, y1, x2, y2] = expected[i].bbox;
    // Corners become position and size: {10, 10, 40, 30} would give x 10, y 10, width 30, height
    // 20.
    EXPECT_EQ(add->node.transform, (Transform{x1, y1, x2 - x1, y2 - y1, 0}));
    EXPECT_EQ(std::get<TextData>(add->node.kind), expected[i].data);
  }
  const Scene after = applied(scene, *ops);
  EXPECT_EQ(after.page(pid(1))->nodes.size(), 2 + expected.size());

  // Without a source image the run is an error, not an empty op list that would leave the old text
  // in place.
  auto no_source = run(**engine, scene_with({page_with(pid(1), {Node{nid(2), Transform{1, 1, 9, 9, 0}, true, old}})}));
  EXPECT_FALSE(no_source);
}

TEST_F(LayoutEngine, ConfigurationErrorsCarryTheWholeChain) {
  namespace layout = ml::pp_doclayout_v3;
  // The byte 0xff cannot occur in UTF-8, so the file exists but fails while being read as text,
  // before any JSON parsing.
  ASSERT_TRUE(cache_->add_file(layout::kRepository, layout::kConfigFile, std::vector<std::uint8_t>{0xff, '{'}));
  // A valid preprocessor file leaves the configuration as the cause of the failure.
  const std::string preprocessor = layout::testing::layout_preprocessor_json(layout::testing::tiny_layout_preprocessor());
  ASSERT_TRUE(cache_->add_file(layout::kRepository, layout::kPreprocessorConfigFile,
                               std::vector<std::uint8_t>(preprocessor.begin(), preprocessor.end())));
  auto files = ml::cached_hf_files(cache_->cache_dir());
  const std::string path = files(layout::kRepository, layout::kConfigFile).value().string();
  auto engine = PpDocLayoutEngine::load_from(files, true);
  ASSERT_FALSE(engine);
  const auto& chain = engine.error().chain();
  // At least one deeper cause must follow the two messages checked below; its wording is left
  // open.
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "failed to load " + path);
  EXPECT_EQ(chain[1], "failed to read " + path);
}

}  // namespace
}  // namespace velumi::app::pipeline::engines
