// The "mit48px-ocr" engine: which node each result updates and what its patch
// touches; a run on synthetic recogniser weights (every text node read again,
// nothing else changed, the job's options ignored, no image read for a page
// without text); loading from the model cache in the files' order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/mit48px_ocr_engine.h"
#include "app/pipeline/engines/model_images.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "app/tests/support/engine_run_fixture.h"
#include "core/tests/scene_fixtures.h"
#include "ml/mit48px_ocr/testing/synthetic_mit48px.h"

namespace velumi::app::pipeline::engines {
namespace {

using namespace velumi::core;
using namespace velumi::core::testing;

Node styled_text(NodeId id, Transform box) {
  TextData data;
  data.text = "old";
  data.translation = "translated";
  data.detector = "ctd";
  data.confidence = 0.5f;
  data.style = TextStyle{};
  data.style->font_size = 21;
  return Node{id, box, true, data};
}

TEST(Mit48pxTextOps, ResultsGoToTheNodeOfTheirBlockIndex) {
  const Scene scene = scene_with({page_with(pid(1), {image_node(nid(1), ImageRole::source),
                                                     styled_text(nid(2), Transform{10, 10, 40, 20, 0}),
                                                     mask_node(nid(3), MaskRole::segment),
                                                     styled_text(nid(4), Transform{60, 10, 40, 20, 15})})});
  const NodeId text_nodes[] = {nid(2), nid(4)};
  // Returned out of order, one index past the nodes.
  const std::vector<ml::Mit48pxBlockResult> results = {
      {"second", 1, 0.9f, {}, {}}, {"dropped", 2, 0.9f, {}, {}}, {"", 0, 0.1f, {}, {}}};
  const std::vector<Op> ops = recognised_text_ops(pid(1), text_nodes, results);
  ASSERT_EQ(ops.size(), 2u);
  for (const Op& op : ops) {
    const auto* update = op.get_if<Op::UpdateNode>();
    ASSERT_NE(update, nullptr);
    EXPECT_FALSE(update->patch.transform);
    EXPECT_FALSE(update->patch.visible);
    TextDataPatch only_text;
    only_text.text = std::string(update->id == nid(4) ? "second" : "");
    EXPECT_EQ(update->patch.data, NodeDataPatch(only_text));
  }

  Scene after = scene;
  Op batch = Op::Batch{ops, "MIT 48px OCR: page 1"};
  ASSERT_TRUE(after.apply(batch));
  const Page& page = *after.page(pid(1));
  for (const auto& [id, text] : {std::pair{nid(2), std::string()}, std::pair{nid(4), std::string("second")}}) {
    Node expected = *scene.page(pid(1))->nodes.find(id);
    std::get<TextData>(expected.kind).text = text;  // an empty text replaces the old one too
    EXPECT_EQ(*page.nodes.find(id), expected);
  }
  EXPECT_EQ(*page.nodes.find(nid(1)), *scene.page(pid(1))->nodes.find(nid(1)));
  EXPECT_EQ(*page.nodes.find(nid(3)), *scene.page(pid(1))->nodes.find(nid(3)));
  EXPECT_EQ(page.nodes.size(), 4u);
}

// A white page with dark strokes inside the two text boxes.
store::DecodedImage mit48px_page() {
  store::DecodedImage page{128, 96, store::kRgba8, std::vector<std::uint8_t>(128 * 96 * 4, 255)};
  for (std::uint32_t y = 14; y < 26; ++y)
    for (std::uint32_t x = 12; x < 110; x += 5)
      for (int c = 0; c < 3; ++c) page.pixels[(std::size_t(y) * 128 + x) * 4 + c] = 20;
  return page;
}

class Mit48pxEngineOnSyntheticWeights : public app::testing::EngineRunFixture {
 protected:
  void SetUp() override { store_source(mit48px_page()); }
};

TEST_F(Mit48pxEngineOnSyntheticWeights, EveryTextNodeIsReadAgainWhateverTheJobAsks) {
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  ASSERT_TRUE(ml::mit48px_ocr::testing::add_synthetic_mit48px(*cache, {}));
  auto engine = Mit48pxOcrEngine::load_from(ml::cached_hf_files(cache->cache_dir()), /*cpu_only=*/true);
  ASSERT_TRUE(engine) << engine.error().to_string();

  const Node first = styled_text(nid(2), Transform{10, 10, 100, 20, 0});
  const Node second = styled_text(nid(4), Transform{8, 40, 60, 40, 0});
  const Scene scene = scene_with(
      {page_with(pid(1), {source_node(), first, mask_node(nid(3), MaskRole::bubble), second}),
       page_with(pid(2), {image_node(nid(5), ImageRole::source), mask_node(nid(6), MaskRole::segment)})});
  // The job names one node; the engine reads them all.
  options_.text_node_ids = std::vector<NodeId>{nid(4)};

  auto ops = run(**engine, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  ASSERT_EQ(ops->size(), 2u);
  const std::vector<ml::TextBlock> blocks = text_blocks_from_nodes(scene.page(pid(1)));
  auto expected = ml::mit48px_ocr::inference_text_blocks((*engine)->ocr(), model_page_image(mit48px_page()), blocks);
  ASSERT_TRUE(expected);
  const Scene after = applied(scene, *ops);
  const Page& page = *after.page(pid(1));
  for (std::size_t i = 0; i < 2; ++i) {
    const Node& before = i == 0 ? first : second;
    Node recognised = before;
    std::get<TextData>(recognised.kind).text = (*expected)[i].text;
    EXPECT_EQ(*page.nodes.find(before.id), recognised);
  }
  EXPECT_EQ(page.nodes.size(), 4u);
  EXPECT_EQ(*after.page(pid(2)), *scene.page(pid(2)));

  // A page without text nodes needs no image (page 2's source blob is not
  // stored); a page that is not there gives nothing either.
  for (PageId empty : {pid(2), pid(9)}) {
    auto none = run(**engine, scene, empty);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_TRUE(none->empty());
  }
  // Text nodes without a source image: the image's error, unchanged.
  const Scene no_source = scene_with({page_with(pid(1), {first})});
  auto missing = run(**engine, no_source);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "page has no Source image node");
}

// The registry's loader reads the model cache of the data root, in the order
// configuration, dictionary, weights.
TEST(Mit48pxEngineLoading, FilesAreFetchedInOrderAndCacheErrorsPassUnchanged) {
  std::optional<std::string> saved;
  if (const char* old = std::getenv("VELUMI_DATA_ROOT")) saved = old;
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  ::setenv("VELUMI_DATA_ROOT", cache->cache_dir().parent_path().parent_path().c_str(), 1);
  auto missing = [](std::string_view file) {
    return fmt::format("HF model file `brightfen/mit48px-ocr/{}` is not in the local cache", file);
  };
  auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };

  auto nothing = mit48px_ocr_engine().load(nullptr, true);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), missing("config.json"));
  // The files are fetched before any is read: a broken configuration with no
  // dictionary is reported as the missing dictionary.
  ASSERT_TRUE(cache->add_file("brightfen/mit48px-ocr", "config.json", bytes("{}")));
  EXPECT_EQ(mit48px_ocr_engine().load(nullptr, true).error().to_string(), missing("alphabet-all-v7.txt"));
  ASSERT_TRUE(cache->add_file("brightfen/mit48px-ocr", "alphabet-all-v7.txt", bytes("<S>\n")));
  EXPECT_EQ(mit48px_ocr_engine().load(nullptr, true).error().to_string(), missing("model.safetensors"));
  ASSERT_TRUE(cache->add_file("brightfen/mit48px-ocr", "model.safetensors", bytes("")));
  auto broken = mit48px_ocr_engine().load(nullptr, true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "failed to parse mit48px config");

  if (saved) ::setenv("VELUMI_DATA_ROOT", saved->c_str(), 1);
  else ::unsetenv("VELUMI_DATA_ROOT");
}

}  // namespace
}  // namespace velumi::app::pipeline::engines
