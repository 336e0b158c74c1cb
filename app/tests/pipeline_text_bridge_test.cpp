// The bridge between text blocks and text nodes: the member mapping both
// ways, and the replacement of a page's text nodes (removals with their
// indexes, insertion indexes of the new nodes) checked by applying it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pipeline/text/text_block_bridge.h"
#include "core/tests/scene_fixtures.h"

namespace velumi::app::pipeline {
namespace {
using namespace core::testing;

// Follows detected boxes from `ml::TextBlock` through pending text nodes into scene ops, and from
// an applied scene back to blocks. A pending node has no place in the page yet;
// `add_text_node_ops` numbers nodes from a given start index, while `replace_text_nodes_ops` reads
// the scene to work out removals and the start itself. Each test builds its own page or scene, so
// none depends on another. The 40 by 20 box made here is repeated as plain numbers in the
// expectations, so the two must change together.
ml::TextBlock block_at(float x, float y, std::optional<std::string> detector = std::nullopt) {
  ml::TextBlock block;
  block.x = x;
  block.y = y;
  block.width = 40;
  block.height = 20;
  block.confidence = 0.75f;
  block.detector = std::move(detector);
  return block;
}

TEST(TextBlockBridge, BlockToPendingNodeAndBack) {
  ml::TextBlock block = block_at(10, 20);
  block.line_polygons = std::vector<ml::LineQuad>{{{{10, 20}, {50, 20}, {50, 40}, {10, 40}}}};
  block.detected_font_size_px = 18;
  block.source_direction = core::TextDirection::vertical;

  struct Case {
    std::string name;
    ml::TextBlock block;
    std::string engine_id;
    std::string detector;
  };
  const Case cases[] = {
      {"no detector takes the engine id", block, "anime-text", "anime-text"},
      {"the comic text detector writes ctd", block, "ctd", "ctd"},
      {"a named detector stays", block_at(0, 0, "anime-text-yolo"), "anime-text", "anime-text-yolo"},
  };
  for (const Case& c : cases) {
    PendingTextNode pending = text_node_from_block(c.block, c.engine_id);
    EXPECT_EQ(pending.data.detector, c.detector) << c.name;
    // The box is kept as left, top, right, bottom: a block at (10, 20) gives {10, 20, 50, 40}.
    EXPECT_EQ(pending.bbox, (std::array<float, 4>{c.block.x, c.block.y, c.block.x + 40, c.block.y + 20})) << c.name;
    EXPECT_FALSE(pending.data.lock_layout_box);
    // A vertical source direction on the block must not leak into the rendered direction, which
    // stays unset along with both texts.
    EXPECT_FALSE(pending.data.text || pending.data.translation || pending.data.rendered_direction);

    // Through the scene and back: only the box's own rotation is dropped.
    core::Scene scene = scene_with({page_with(pid(1), {})});
    // The page starts empty, so there is nothing to remove and the single op is the insertion.
    auto ops = replace_text_nodes_ops(scene, pid(1), {pending});
    ASSERT_EQ(ops.size(), 1u);
    ASSERT_TRUE(scene.apply(ops[0])) << c.name;
    auto blocks = text_blocks_from_nodes(scene.page(pid(1)));
    ASSERT_EQ(blocks.size(), 1u);
    // Whole blocks are compared, so a member lost in either direction fails here; the detector
    // alone may differ, having been filled in from the engine id.
    ml::TextBlock expected = c.block;
    expected.detector = c.detector;
    EXPECT_EQ(blocks[0], expected) << c.name;
  }
}

TEST(TextBlockBridge, RotationGoesToTheTransformOnlyWhenPresent) {
  ml::TextBlock turned = block_at(0, 0);
  turned.rotation_deg = 12.5f;
  auto ops = add_text_node_ops(pid(1), pending_text_nodes_from_blocks({block_at(0, 0), turned}, "ctd"), 0);
  ASSERT_EQ(ops.size(), 2u);
  const core::Node& plain = ops[0].get_if<core::Op::AddNode>()->node;
  const core::Node& rotated = ops[1].get_if<core::Op::AddNode>()->node;
  // A missing rotation becomes 0 in the transform but stays unset in the text data, which keeps
  // "none given" apart from a given angle.
  EXPECT_EQ(plain.transform, (core::Transform{0, 0, 40, 20, 0}));
  EXPECT_FALSE(std::get<core::TextData>(plain.kind).rotation_deg);
  EXPECT_EQ(rotated.transform.rotation_deg, 12.5f);
  EXPECT_EQ(std::get<core::TextData>(rotated.kind).rotation_deg, 12.5f);
  // Both blocks share the same box, so ids cannot be derived from position.
  EXPECT_NE(plain.id, rotated.id);
  EXPECT_TRUE(plain.visible);
}

TEST(TextBlockBridge, ReplacementRemovesEveryTextNodeAndAppendsTheNewOnes) {
  // Source image, text, segment mask, text, text: five nodes.
  const core::Page page = page_with(pid(1), {image_node(nid(1), core::ImageRole::source), text_node(nid(2)),
                                             mask_node(nid(3), core::MaskRole::segment), text_node(nid(4)),
                                             text_node(nid(5))});
  const auto three = [] {
    return pending_text_nodes_from_blocks({block_at(0, 0), block_at(100, 0), block_at(200, 0)}, "ctd");
  };

  struct Case {
    std::string name;
    core::PageId page;
    std::vector<PendingTextNode> pending;
    // Removal indexes are positions in the untouched page, not shifted by earlier removals: text
    // sits at 1, 3 and 4. Insertions count from what remains, so 5 - 3 = 2 gives 2, 3, 4.
    std::vector<std::uint64_t> removed_at;
    std::vector<std::uint64_t> added_at;
    std::size_t nodes_after;
  };
  const Case cases[] = {
      {"three for three", pid(1), three(), {1, 3, 4}, {2, 3, 4}, 5},
      {"finding nothing still removes", pid(1), {}, {1, 3, 4}, {}, 2},
      {"missing page adds from 0", pid(9), three(), {}, {0, 1, 2}, 0},
  };
  for (const Case& c : cases) {
    core::Scene scene = scene_with({page});
    std::vector<core::Op> ops = replace_text_nodes_ops(scene, c.page, c.pending);
    std::vector<std::uint64_t> removed_at, added_at;
    for (const core::Op& op : ops) {
      if (auto* remove = op.get_if<core::Op::RemoveNode>()) {
        EXPECT_TRUE(added_at.empty()) << c.name << ": removals come first";
        removed_at.push_back(remove->prev_index);
        // The ops are not applied yet, so the scene still holds the node that the removal must
        // carry in full.
        EXPECT_EQ(remove->prev_node, *scene.page(pid(1))->nodes.find(remove->id)) << c.name;
      }
      if (auto* add = op.get_if<core::Op::AddNode>()) added_at.push_back(add->at);
    }
    EXPECT_EQ(removed_at, c.removed_at) << c.name;
    EXPECT_EQ(added_at, c.added_at) << c.name;
    // With no such page there is nothing to apply the ops to, so `nodes_after` goes unchecked for
    // that case.
    if (!scene.page(c.page)) continue;

    core::Op batch = core::Op::Batch{.ops = ops, .label = "detect"};
    ASSERT_TRUE(scene.apply(batch)) << c.name;
    const core::Page& after = *scene.page(c.page);
    ASSERT_EQ(after.nodes.size(), c.nodes_after) << c.name;
    // The source image and the mask keep their order and close up to 0 and 1 below the new text.
    EXPECT_EQ(after.nodes.key_at(0), nid(1));
    EXPECT_EQ(after.nodes.key_at(1), nid(3));
    std::vector<float> xs;
    for (const PageTextNode& node : page_text_nodes(after)) xs.push_back(node.transform.x);
    EXPECT_EQ(xs.size(), c.pending.size()) << c.name;
    // The distinct x values 0, 100 and 200 show that the detection order survives.
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(xs[i], c.pending[i].bbox[0]) << c.name;
  }
}

TEST(TextBlockBridge, PageWithoutTextGivesNoBlocks) {
  const core::Page page = page_with(pid(1), {image_node(nid(1), core::ImageRole::source)});
  EXPECT_TRUE(text_blocks_from_nodes(&page).empty());
  // `scene.page()` gives null for an unknown page, and its result is passed straight in above, so
  // null must read as a page without text.
  EXPECT_TRUE(text_blocks_from_nodes(nullptr).empty());
  EXPECT_TRUE(page_text_nodes(page).empty());
}

}  // namespace
}  // namespace velumi::app::pipeline
