// The comic text detector engines: what the full engine writes for a
// detection (removals, the segment mask between them and the new text nodes,
// reading order, detector names), and both engines on synthetic detector
// weights: the stored masks, the segmentation engine's dependence on the
// text nodes already on the page, run errors and loading from a model cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/comic_text_detector_engines.h"
#include "app/pipeline/engines/model_images.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "app/services/app_subsystems.h"
#include "app/store/blob_store.h"
#include "app/tests/support/data_root_override.h"
#include "app/tests/support/engine_run_fixture.h"
#include "base/tests/scratch_dir.h"
#include "core/tests/scene_fixtures.h"
#include "ml/comic_text_detector/refine_mask.h"
#include "ml/comic_text_detector/testing/synthetic_detector.h"

namespace velumi::app::pipeline::engines {
namespace {

using namespace velumi::core;
using namespace velumi::core::testing;

// Checks the comic text detector engines in two layers. The CtdDetectionOps tests call
// ctd_detection_ops with blocks made by hand and look at the operations, their indexes and the
// page after applying them; there kMask is only passed through and compared. The tests on
// synthetic weights run whole engines on a drawn page and compare the stored masks with direct
// calls to the same detector. That detector is built once and shared by those tests. The loading
// test goes through the registry's loaders with the data root pointed at a temporary cache.
const BlobRef kMask(std::string(64, 'c'));

// Leaves the detector name and every other field of the block at its default, so what the tests
// find in those fields of a node comes from the engine code.
ml::TextBlock block(float x, float y, float w, float h, float confidence = 0.9f) {
  ml::TextBlock b;
  b.x = x;
  b.y = y;
  b.width = w;
  b.height = h;
  b.confidence = confidence;
  return b;
}

// The ids of the text nodes of the page, in node order.
std::vector<NodeId> text_ids(const Page& page) {
  std::vector<NodeId> ids;
  for (const auto& node : page_text_nodes(page)) ids.push_back(node.id);
  return ids;
}

// Works on its own copy of the scene and returns it changed, so the caller can still compare with
// the state before. All operations go in as one batch, in the order given, because the indexes of
// later ones count on the earlier ones having been applied.
Scene applied(Scene scene, std::vector<Op> ops) {
  Op batch = Op::Batch{std::move(ops), "comic-text-detector: page"};
  auto result = scene.apply(batch);
  EXPECT_TRUE(result) << result.error().to_string();
  return scene;
}

// In the first row the text nodes sit at 1, 3 and 5 of seven. Four nodes remain at indexes 0 to 3,
// so the new mask goes in at 4 and the new text starts at 5. With a mask already present, source
// and mask remain and the text starts at 2.
TEST(CtdDetectionOps, MaskSitsBetweenTheRemainingNodesAndTheNewText) {
  struct Row {
    const char* what;
    Page page;
    // Indexes on the page as it was before the first removal. They are not shifted by the removals
    // before them: 1, 3, 5 and not 1, 2, 3.
    std::vector<std::uint64_t> removed_at;  // prior indexes
    // Holds the id of the segment mask node when the page already has one. If empty, the mask is
    // expected as a new node directly before the first text node.
    std::optional<NodeId> mask_updated;     // else added
    std::uint64_t first_text_at;
    std::vector<NodeId> kept;               // non-text nodes in their final order, new mask aside
  };
  const Row rows[] = {
      {"three text nodes among seven, no mask yet",
       page_with(pid(1), {image_node(nid(1), ImageRole::source), text_node(nid(2)),
                          image_node(nid(3), ImageRole::custom), text_node(nid(4)), mask_node(nid(5), MaskRole::bubble),
                          text_node(nid(6)), image_node(nid(7), ImageRole::rendered)}),
       {1, 3, 5}, std::nullopt, 5, {nid(1), nid(3), nid(5), nid(7)}},
      {"a segment mask already there keeps its place",
       page_with(pid(1), {image_node(nid(1), ImageRole::source), mask_node(nid(2), MaskRole::segment),
                          text_node(nid(3)), text_node(nid(4)), text_node(nid(5))}),
       {2, 3, 4}, nid(2), 2, {nid(1), nid(2)}},
      {"no text nodes",
       page_with(pid(1), {image_node(nid(1), ImageRole::source)}), {}, std::nullopt, 2, {nid(1)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Scene scene = scene_with({row.page});
    const std::vector<NodeId> old_text = text_ids(row.page);
    std::vector<ml::TextBlock> blocks = {block(300, 10, 100, 100), block(100, 10, 100, 100), block(100, 200, 300, 100)};
    std::vector<Op> ops = ctd_detection_ops(scene, pid(1), blocks, kMask, ReadingOrder::rtl);
    // One removal for each old text node, one mask operation, one addition for each block. The
    // first row gives 3 + 1 + 3 = 7, and the checks below index into ops by this layout.
    ASSERT_EQ(ops.size(), old_text.size() + 1 + blocks.size());

    for (std::size_t i = 0; i < old_text.size(); ++i) {
      const auto* remove = ops[i].get_if<Op::RemoveNode>();
      ASSERT_NE(remove, nullptr);
      EXPECT_EQ(remove->id, old_text[i]);
      EXPECT_EQ(remove->prev_index, row.removed_at[i]);
    }
    const Op& mask_op = ops[old_text.size()];
    // The id of the existing node or the one given to the new node, needed to find the mask again
    // after the batch was applied.
    NodeId mask_id;
    if (row.mask_updated) {
      const auto* update = mask_op.get_if<Op::UpdateNode>();
      ASSERT_NE(update, nullptr);
      EXPECT_EQ(update->id, *row.mask_updated);
      mask_id = update->id;
    } else {
      const auto* add = mask_op.get_if<Op::AddNode>();
      ASSERT_NE(add, nullptr);
      // The index right before the first text: 5 - 1 = 4 in the first row, 2 - 1 = 1 on the page
      // without text nodes.
      EXPECT_EQ(add->at, row.first_text_at - 1);
      EXPECT_EQ(add->node.kind, NodeKind(MaskData{MaskRole::segment, kMask}));
      mask_id = add->node.id;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto* add = ops[old_text.size() + 1 + i].get_if<Op::AddNode>();
      ASSERT_NE(add, nullptr);
      // Each addition makes the page one node longer, so the indexes rise by one: 5, 6, 7 in the
      // first row.
      EXPECT_EQ(add->at, row.first_text_at + i);
    }

    // Applied as one batch: the kept nodes, the mask, then the new text.
    const Scene after = applied(scene, ops);
    const Page& page = *after.page(pid(1));
    std::vector<NodeId> expected = row.kept;
    // An updated mask keeps its old place and is already among the kept nodes. Only a new one has
    // to be appended to the expectation.
    if (!row.mask_updated) expected.push_back(mask_id);
    std::vector<NodeId> order;
    for (const auto& entry : page.nodes) order.push_back(entry.key);
    // Has to stop the test on a mismatch, because the comparison below reads as many entries from
    // order as expected has.
    ASSERT_EQ(order.size(), expected.size() + blocks.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), order.begin()));
    // Holds for both cases: a new mask carries the blob from the start, an existing one has had
    // its blob replaced.
    EXPECT_EQ(std::get<MaskData>(page.nodes.find(mask_id)->kind).blob, kMask);
    EXPECT_EQ(text_ids(page).size(), blocks.size());
  }
}

// The blocks go in as C, A, B, which matches neither reading direction. Right to left must give A,
// B, C and left to right B, A, C, while the custom order leaves them as they came.
TEST(CtdDetectionOps, NewTextNodesFollowTheJobsReadingOrder) {
  // The worked example: C spans both columns under A and B.
  const ml::TextBlock a = block(300, 10, 100, 100), b = block(100, 10, 100, 100), c = block(100, 200, 300, 100);
  const Scene scene = scene_with({page_with(pid(1), {image_node(nid(1), ImageRole::source)})});
  struct Row {
    ReadingOrder order;
    // Both edges are needed to tell the blocks apart: B and C share the left edge 100, A and B the
    // top edge 10.
    std::vector<float> xs, ys;  // left and top edges of the added nodes, in order
  };
  const Row rows[] = {
      {ReadingOrder::rtl, {300, 100, 100}, {10, 10, 200}},
      {ReadingOrder::ltr, {100, 300, 100}, {10, 10, 200}},
      {ReadingOrder::custom, {100, 300, 100}, {200, 10, 10}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.order));
    std::vector<Op> ops = ctd_detection_ops(scene, pid(1), {c, a, b}, kMask, row.order);
    // The page has no text to remove, so the mask comes first and the three text nodes follow at 1
    // to 3.
    ASSERT_EQ(ops.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
      const Node& node = ops[1 + i].get_if<Op::AddNode>()->node;
      EXPECT_EQ(node.transform.x, row.xs[i]);
      EXPECT_EQ(node.transform.y, row.ys[i]);
    }
  }
}

TEST(CtdDetectionOps, EveryNewNodeIsACtdNodeWithoutLinesRotationOrFontSize) {
  const Scene scene = scene_with({page_with(pid(1), {image_node(nid(1), ImageRole::source)})});
  std::vector<Op> ops = ctd_detection_ops(scene, pid(1), {block(10, 20, 30, 40, 0.75f)}, kMask, ReadingOrder::rtl);
  ASSERT_EQ(ops.size(), 2u);
  const Node& node = ops[1].get_if<Op::AddNode>()->node;
  EXPECT_EQ(node.transform, (Transform{10, 20, 30, 40, 0}));
  EXPECT_TRUE(node.visible);
  const auto& text = std::get<TextData>(node.kind);
  // The block carries no detector name, so this one is set when the operations are built.
  EXPECT_EQ(text.detector, std::optional<std::string>("ctd"));
  EXPECT_EQ(text.confidence, 0.75f);
  EXPECT_FALSE(text.line_polygons);
  EXPECT_FALSE(text.rotation_deg);
  EXPECT_FALSE(text.detected_font_size_px);
  // Detection only finds where text is, so the node's text stays unset.
  EXPECT_FALSE(text.text);
}

// --- On synthetic weights ---------------------------------------------------

constexpr std::uint32_t kCtdPageWidth = 160;
constexpr std::uint32_t kCtdPageHeight = 224;

// A white page with dark bars where lettering would be.
store::DecodedImage ctd_page() {
  // Every byte starts at 255, which gives opaque white. The bars clear only the three colour
  // channels and leave alpha alone.
  store::DecodedImage page{kCtdPageWidth, kCtdPageHeight, store::kRgba8,
                           std::vector<std::uint8_t>(std::size_t(kCtdPageWidth) * kCtdPageHeight * 4, 255)};
  auto bar = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t y = y0; y < y0 + h; ++y)
      for (std::uint32_t x = x0; x < x0 + w; ++x)
        for (int c = 0; c < 3; ++c) page.pixels[(std::size_t(y) * kCtdPageWidth + x) * 4 + c] = 0;
  };
  // The three groups cover x 20-56, y 20-80 on the left, x 110-138, y 30-80 on the right, and x
  // 30-120, y 140-195 at the bottom. The segmentation test places its text boxes around the left
  // and bottom groups, so moving bars means moving those boxes too.
  for (std::uint32_t i = 0; i < 5; ++i) bar(20 + 8 * i, 20, 4, 60);
  for (std::uint32_t i = 0; i < 4; ++i) bar(110 + 8 * i, 30, 4, 50);
  for (std::uint32_t i = 0; i < 6; ++i) bar(30, 140 + 10 * i, 90, 5);
  return page;
}

// One synthetic detector per test process, with its DBNet head, at a small
// input side (the full side costs seconds per run).
const ml::ComicTextDetector& synthetic_detector() {
  // A function-local static is initialized on first use and then kept, so the tests that need the
  // detector pay for its loading once per process.
  static const ml::ComicTextDetector detector = [] {
    auto cache = ml::testing::TempHfCache::create();
    EXPECT_TRUE(cache);
    EXPECT_TRUE(ml::comic_text_detector::testing::add_synthetic_detector(*cache, 11));
    auto loaded = ml::ComicTextDetector::load(ml::cached_hf_files(cache->cache_dir()), true, true);
    // The function returns a reference and has nothing to refer to without a detector, so a failed
    // load ends the process after the error is recorded.
    if (!loaded) {
      ADD_FAILURE() << loaded.error().to_string();
      std::abort();
    }
    return loaded->with_input_side(128);
  }();
  return detector;
}

class CtdEnginesOnSyntheticWeights : public app::testing::EngineRunFixture {
 protected:
  // Stores the drawn page as the source image before each test, and source_node() then stands for
  // it in the scenes.
  void SetUp() override { store_source(ctd_page()); }

  // Sets text but no detector name, so such a node can be told from one written by the engine.
  static Node user_text(NodeId id, Transform box) {
    TextData data;
    data.text = "hand made";
    return Node{id, box, true, data};
  }
};

// The expectation comes from calling inference directly with the shared detector on the same page.
// One of the two old text nodes has a default transform, and it must be removed like the other.
TEST_F(CtdEnginesOnSyntheticWeights, FullEngineReplacesTextByTheDetectionAndStoresItsMask) {
  const CtdFullEngine engine(synthetic_detector());
  const Scene scene = scene_with({page_with(
      pid(1), {source_node(), user_text(nid(2), Transform{5, 5, 20, 20, 0}), user_text(nid(3), Transform{})})});
  auto expected = ml::comic_text_detector::inference(synthetic_detector(), model_page_image(ctd_page()));
  ASSERT_TRUE(expected) << expected.error().to_string();

  auto ops = run(engine, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  ASSERT_EQ(ops->size(), 2 + 1 + expected->text_blocks.size());
  EXPECT_NE((*ops)[0].get_if<Op::RemoveNode>(), nullptr);
  EXPECT_NE((*ops)[1].get_if<Op::RemoveNode>(), nullptr);
  const auto* mask = (*ops)[2].get_if<Op::AddNode>();
  ASSERT_NE(mask, nullptr);
  // Both text nodes are gone by then and only the source image is left at index 0.
  EXPECT_EQ(mask->at, 1u);
  const BlobRef stored = std::get<MaskData>(mask->node.kind).blob;
  EXPECT_EQ(stored_gray(stored), expected->mask.pixels);

  const Scene after = applied(scene, *ops);
  // The hand-made nodes have no detector name, so one that survived the batch would fail this
  // check.
  for (const auto& node : page_text_nodes(*after.page(pid(1))))
    EXPECT_EQ(node.text().detector, std::optional<std::string>("ctd"));
}

// Runs the segmentation engine on the same page image twice, with different text nodes. The soft
// mask is computed once here and refined with the page's own text nodes to predict the second
// result.
TEST_F(CtdEnginesOnSyntheticWeights, SegmentationMaskFollowsTheTextNodesOnThePage) {
  auto segmenter = CtdSegmentEngine(synthetic_detector());
  const ml::Image page = model_page_image(ctd_page());
  auto soft = ml::comic_text_detector::inference_segmentation(synthetic_detector(), page);
  ASSERT_TRUE(soft) << soft.error().to_string();

  // No text nodes: an all-zero mask, added on top of the page.
  {
    const Scene scene = scene_with({page_with(pid(1), {source_node()})});
    auto ops = run(segmenter, scene);
    ASSERT_TRUE(ops) << ops.error().to_string();
    ASSERT_EQ(ops->size(), 1u);
    const auto* add = (*ops)[0].get_if<Op::AddNode>();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->at, 1u);
    auto gray = stored_gray(std::get<MaskData>(add->node.kind).blob);
    // One byte per pixel: 160 x 224 = 35840. Even without text the mask has the full page size.
    EXPECT_EQ(gray.size(), std::size_t(kCtdPageWidth) * kCtdPageHeight);
    EXPECT_TRUE(std::ranges::all_of(gray, [](std::uint8_t v) { return v == 0; }));
  }
  // Text nodes made by hand shape the mask like detected ones; an existing
  // segment mask node gets the new blob, and the text nodes stay untouched.
  {
    // Covers x 15-60, y 15-85 and so encloses the left group of bars. The other box covers x
    // 25-125, y 135-205 around the bottom group, and the right group stays outside both.
    const Node left = user_text(nid(2), Transform{15, 15, 45, 70, 0});
    const Node bottom = user_text(nid(3), Transform{25, 135, 100, 70, 0});
    const Scene scene = scene_with(
        {page_with(pid(1), {source_node(), mask_node(nid(4), MaskRole::segment), left, bottom})});
    auto ops = run(segmenter, scene);
    ASSERT_TRUE(ops) << ops.error().to_string();
    // The mask update is the sole operation, so the text nodes are neither removed nor rewritten.
    ASSERT_EQ(ops->size(), 1u);
    const auto* update = (*ops)[0].get_if<Op::UpdateNode>();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->id, nid(4));
    const auto& patch = std::get<MaskDataPatch>(*update->patch.data);
    // Uses the bridge from nodes to blocks on the same page, so the expected mask depends on the
    // scene's text nodes and not on a detection.
    const auto blocks = text_blocks_from_nodes(scene.page(pid(1)));
    const ml::Image refined = ml::comic_text_detector::refine_mask(page, *soft, blocks);
    auto gray = stored_gray(*patch.blob);
    EXPECT_EQ(gray, refined.pixels);
    // Rules out that the equality above merely compared two empty masks.
    EXPECT_TRUE(std::ranges::any_of(gray, [](std::uint8_t v) { return v != 0; }));
    // The right-hand column has no text node: nothing of it survives.
    for (std::uint32_t y = 0; y < 100; ++y)
      for (std::uint32_t x = 100; x < kCtdPageWidth; ++x) ASSERT_EQ(gray[y * kCtdPageWidth + x], 0) << x << "," << y;
  }
}

// Each engine is run on a page without a source image and on a page id that the scene does not
// have. Both must report the same message and return no operations.
TEST_F(CtdEnginesOnSyntheticWeights, RunErrorsProduceNoOperations) {
  const CtdFullEngine full(synthetic_detector());
  const CtdSegmentEngine segmenter(synthetic_detector());
  const Scene scene = scene_with({page_with(pid(1), {user_text(nid(2), Transform{})})});
  struct Row {
    PageId page;
    std::string message;
  } rows[] = {
      {pid(1), "page has no Source image node"},
      {pid(9), "page " + pid(9).to_string() + " not found"},
  };
  for (const Row& row : rows) {
    // The casts give both pointers the base type, which the braced list needs to have a single
    // element type.
    for (const Engine* engine : {static_cast<const Engine*>(&full), static_cast<const Engine*>(&segmenter)}) {
      auto ops = run(*engine, scene, row.page);
      ASSERT_FALSE(ops);
      EXPECT_EQ(ops.error().to_string(), row.message);
    }
  }
}

// The registry's loaders read the model cache of the data root.
TEST(CtdEngineLoading, EachEngineFetchesOnlyItsFilesAndReturnsTheCacheErrorUnchanged) {
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  // Leaves the DBNet weights out of the cache. The segmentation engine must load without them,
  // while the full engine must fail and name that file.
  ASSERT_TRUE(ml::comic_text_detector::testing::add_synthetic_detector(*cache, 3, /*dbnet=*/false));
  // The data root lies two levels above the cache directory. The optional allows the override to
  // be replaced later in the test.
  std::optional<app::testing::DataRootOverride> root(std::in_place, cache->cache_dir().parent_path().parent_path());

  auto segmenter = comic_text_detector_seg_engine().load(nullptr, true);
  EXPECT_TRUE(segmenter) << segmenter.error().to_string();
  auto full = comic_text_detector_engine().load(nullptr, true);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(),
            "HF model file `brightfen/comic-text-detector/dbnet.safetensors` is not in the local cache");

  ScratchDir empty;
  // emplace destroys the first override before it constructs the second, so the two never overlap.
  // From here on the loader looks in a directory without model files.
  root.emplace(empty.path());
  auto nothing = comic_text_detector_seg_engine().load(nullptr, true);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(),
            "HF model file `brightfen/comic-text-detector/yolo-v5.safetensors` is not in the local cache");
}

}  // namespace
}  // namespace velumi::app::pipeline::engines
