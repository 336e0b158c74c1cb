#pragma once
// The bridge between detected text blocks and the text nodes of a page, both
// ways, and the reading-order sort that decides where fresh detections land.
//
// A detection engine turns its model's blocks into pending nodes, sorts them
// and replaces the page's text nodes by them:
//
//   auto pending = pending_text_nodes_from_blocks(std::move(blocks), "anime-text");
//   sort_text_blocks_reading_order(pending, ctx.options.reading_order_or_default());
//   return replace_text_nodes_ops(ctx.scene, ctx.page, std::move(pending));
//
// An engine whose own operation must stand between the removals and the
// additions (the comic text detector's segment mask) builds the two halves
// with `plan_text_node_replacement` and `add_text_node_ops`.
//
// Pure computation on values: nothing here does input or output or fails.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/pipeline/engine/pipeline_options.h"
#include "core/op/op.h"
#include "core/scene/ids.h"
#include "core/scene/page.h"
#include "core/scene/scene.h"
#include "core/text/text_data.h"
#include "ml/text_block/text_block.h"

namespace velumi::app::pipeline {

// One detected region on its way into the scene.
struct PendingTextNode {
  std::array<float, 4> bbox{};  // x1, y1, x2, y2 in page pixels
  core::TextData data;
  bool operator==(const PendingTextNode&) const = default;
};

// A page's text node as engines read it: in the page's node order.
struct PageTextNode {
  const core::Transform& transform;
  core::NodeId id;
  const core::Node& node;
  const core::TextData& text() const { return std::get<core::TextData>(node.kind); }
};

// The text nodes of `page` in stacking order, bottom first; image and mask
// nodes skipped.
std::vector<PageTextNode> page_text_nodes(const core::Page& page);

// A block from a text node's box and text data (the rotation of the box
// itself is not used).
ml::TextBlock text_block_from_text_node(const core::Transform& transform, const core::TextData& data);

// Every text node of the page as a block, in node order; none for a missing page.
std::vector<ml::TextBlock> text_blocks_from_nodes(const core::Page* page);

// `engine_id` is the detector written when the block names none.
PendingTextNode text_node_from_block(ml::TextBlock block, std::string_view engine_id);
std::vector<PendingTextNode> pending_text_nodes_from_blocks(std::vector<ml::TextBlock> blocks,
                                                            std::string_view engine_id);

// Recursive XY-cut; `custom`, and lists under two, keep the given order.
void sort_text_blocks_reading_order(std::vector<PendingTextNode>& nodes, ReadingOrder order);

// The recursive step, on a part of the page with the page's minimum gaps.
void xy_cut_sort(std::span<PendingTextNode> nodes, float min_gap_x, float min_gap_y, ReadingOrder order);

// One removeNode per text node of the page, in node order, each with the
// node and its index before any removal.
std::vector<core::Op> remove_text_node_ops(const core::Page& page, const core::PageId& page_id);

// The removals of every text node of the page and the index the first new
// text node goes to (the node count less the removals; 0 for a missing page).
struct TextNodeReplacement {
  std::vector<core::Op> removals;
  std::uint64_t insert_at = 0;
};
TextNodeReplacement plan_text_node_replacement(const core::Scene& scene, const core::PageId& page_id);

// One addNode per pending node, in order, from index `at` on, each with a
// fresh node id.
std::vector<core::Op> add_text_node_ops(const core::PageId& page_id, std::vector<PendingTextNode> nodes,
                                        std::uint64_t at);

// All removals, then all additions: the page's text replaced by `nodes`.
std::vector<core::Op> replace_text_nodes_ops(const core::Scene& scene, const core::PageId& page_id,
                                             std::vector<PendingTextNode> nodes);

}  // namespace velumi::app::pipeline
