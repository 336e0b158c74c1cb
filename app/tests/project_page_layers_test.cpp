// The operations that put an engine's mask or image on a page, and finding
// a page's source image.

#include <gtest/gtest.h>

#include "app/layers/page_layers.h"
#include "app/tests/support/project_test_support.h"
#include "core/tests/scene_fixtures.h"

namespace velumi::app {
namespace {
using namespace velumi::core;
using namespace velumi::core::testing;

// The two upsert tests open no blob store, so a made-up reference of 64 equal digits is enough: it
// is only compared, not read.
const BlobRef kNew(std::string(64, 'f'));

TEST(PageLayers, ImageOperationsTable) {
  Node source = image_node(nid(1), ImageRole::source);
  Node inpainted = image_node(nid(2), ImageRole::inpainted);
  Node rendered = image_node(nid(3), ImageRole::rendered);
  Node custom_low = image_node(nid(4), ImageRole::custom);
  Node custom_high = image_node(nid(5), ImageRole::custom);
  // Page 2 holds just a source and page 3 nothing, so the insert index can be seen to follow what
  // the page holds. Page 4 lists custom_low before custom_high, which makes nid(4) the lowest
  // custom node.
  Scene scene = scene_with({page_with(pid(1), {source, inpainted, rendered}), page_with(pid(2), {source}),
                            page_with(pid(3), {}), page_with(pid(4), {source, custom_low, custom_high})});

  struct Row {
    const char* what;
    PageId page;
    ImageRole role;
    std::optional<NodeId> updated;  // else added
    // Read only for rows that expect an added node, as is visible; in the update rows both are
    // filler.
    std::uint64_t at;
    bool visible;
  } rows[] = {
      {"existing inpainted", pid(1), ImageRole::inpainted, nid(2), 0, true},
      {"first inpainted above the source", pid(2), ImageRole::inpainted, std::nullopt, 1, true},
      {"first inpainted on an empty page", pid(3), ImageRole::inpainted, std::nullopt, 0, true},
      {"first rendered on top, hidden", pid(2), ImageRole::rendered, std::nullopt, 1, false},
      {"lowest custom", pid(4), ImageRole::custom, nid(4), 0, true},
      {"unknown page", pid(9), ImageRole::source, std::nullopt, 0, true},
  };
  for (const Row& row : rows) {
    // Building the operation does not check that the page exists: the row for page 9 still expects
    // an AddNode for that page, at index 0.
    Op op = upsert_image_op(scene, row.page, row.role, kNew, 640, 480);
    if (row.updated) {
      auto* update = op.get_if<Op::UpdateNode>();
      ASSERT_NE(update, nullptr) << row.what;
      EXPECT_EQ(update->page, row.page);
      EXPECT_EQ(update->id, *row.updated) << row.what;
      ImageDataPatch expected;
      expected.blob = kNew;
      expected.natural_width = 640;
      expected.natural_height = 480;
      // An update replaces the blob and the natural size only. The empty transform and visible
      // fields mean the existing node keeps its place and its visibility.
      EXPECT_EQ(update->patch, (NodePatch{.transform = {}, .visible = {}, .data = expected})) << row.what;
      // The old values are not recorded when the operation is built, so prev is still the default
      // patch here.
      EXPECT_EQ(update->prev, NodePatch{});
    } else {
      auto* add = op.get_if<Op::AddNode>();
      ASSERT_NE(add, nullptr) << row.what;
      EXPECT_EQ(add->page, row.page);
      EXPECT_EQ(add->at, row.at) << row.what;
      EXPECT_EQ(add->node.visible, row.visible) << row.what;
      EXPECT_EQ(add->node.transform, Transform{});
      EXPECT_EQ(add->node.kind, NodeKind(ImageData{row.role, kNew, 1.0f, 640, 480, std::nullopt})) << row.what;
    }
  }
}

TEST(PageLayers, MaskOperationsAndASecondCallUpdatesTheAddedNode) {
  Scene scene = scene_with({page_with(pid(1), {image_node(nid(1), ImageRole::source)})});
  for (auto [role, visible] : {std::pair{MaskRole::segment, false}, std::pair{MaskRole::bubble, false},
                               std::pair{MaskRole::brush_inpaint, true}}) {
    Op op = upsert_mask_op(scene, pid(1), role, kNew);
    auto* add = op.get_if<Op::AddNode>();
    ASSERT_NE(add, nullptr);
    // These operations are inspected but not applied, so the page still holds only its source and
    // each role gets index 1.
    EXPECT_EQ(add->at, 1u);
    EXPECT_EQ(add->node.visible, visible);
    EXPECT_EQ(add->node.kind, NodeKind(MaskData{role, kNew}));
  }

  Op first = upsert_mask_op(scene, pid(1), MaskRole::segment, kNew);
  // The new node's id is chosen while the operation is built, so it can be read before the
  // operation is applied.
  NodeId added = first.get_if<Op::AddNode>()->node.id;
  // Must come before the second upsert, which looks for the mask in the scene: without it there
  // would be no segment node to update.
  ASSERT_TRUE(scene.apply(first));
  BlobRef newer(std::string(64, 'e'));
  Op second = upsert_mask_op(scene, pid(1), MaskRole::segment, newer);
  auto* update = second.get_if<Op::UpdateNode>();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->id, added);
  EXPECT_EQ(update->patch.data, std::optional<NodeDataPatch>(MaskDataPatch{newer}));
  ASSERT_TRUE(scene.apply(second));
  EXPECT_EQ(std::get<MaskData>(scene.page(pid(1))->nodes.find(added)->kind).blob, newer);
}

TEST(PageLayers, LoadSourceImage) {
  ScratchDir scratch;
  auto blobs = app::store::BlobStore::open(scratch.path() / "blobs");
  ASSERT_TRUE(blobs);
  // 2 × 1 pixels of 4 bytes need exactly these 8 values; as they all differ, swapped pixels or
  // channels would show.
  app::store::DecodedImage image{2, 1, app::store::kRgba8, {1, 2, 3, 4, 5, 6, 7, 8}};
  BlobRef ref = *blobs->put_rgba_image(image);
  Node source = image_node(nid(2), ImageRole::source);
  std::get<ImageData>(source.kind).blob = ref;
  // The text node stands before the source on page 1, so taking the first node would fail. Page 2
  // exists but has no image, which must give another error than a page that is absent.
  Scene scene = scene_with({page_with(pid(1), {text_node(nid(1)), source}), page_with(pid(2), {text_node(nid(3))})});

  auto loaded = load_source_image(scene, pid(1), *blobs);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The first star unwraps the result, the second follows the handle it holds to the image.
  EXPECT_EQ(**loaded, image);
  EXPECT_EQ(load_source_image(scene, pid(2), *blobs).error().to_string(), "page has no Source image node");
  EXPECT_EQ(load_source_image(scene, pid(7), *blobs).error().to_string(),
            fmt::format("page {} not found", pid(7).to_string()));
}

}  // namespace
}  // namespace velumi::app
