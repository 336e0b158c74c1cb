/*
 * Converts text regions between the scene's nodes and the detectors' blocks, and plans the
 * operations that swap a page's text. Reading goes from page nodes through their box and text data
 * to blocks; writing goes from blocks to pending nodes, which become AddNode operations with fresh
 * ids. Nothing here changes the scene: a replacement is a list of operations, removals first,
 * whose indexes are worked out from the page as it stands when planned.
 */
#include "app/pipeline/text/text_block_bridge.h"

#include <algorithm>
#include <string>
#include <utility>

namespace velumi::app::pipeline {
namespace {

std::vector<ml::LineQuad> to_line_quads(const std::vector<core::LinePolygon>& polygons) {
  std::vector<ml::LineQuad> quads;
  quads.reserve(polygons.size());
  for (const core::LinePolygon& polygon : polygons) {
    ml::LineQuad quad;
    // Corner order is carried over unchanged, here and in to_line_polygons, so a polygon keeps its
    // order on the way to a block and back.
    for (std::size_t i = 0; i < 4; ++i) quad[i] = ml::PointF{polygon[i][0], polygon[i][1]};
    quads.push_back(quad);
  }
  return quads;
}

std::vector<core::LinePolygon> to_line_polygons(const std::vector<ml::LineQuad>& quads) {
  std::vector<core::LinePolygon> polygons;
  polygons.reserve(quads.size());
  for (const ml::LineQuad& quad : quads) {
    core::LinePolygon polygon;
    for (std::size_t i = 0; i < 4; ++i) polygon[i] = {quad[i].x, quad[i].y};
    polygons.push_back(polygon);
  }
  return polygons;
}

}  // namespace

// The result refers into the page for transform and node, so the page must outlive it and its
// nodes must not change meanwhile; only the id is held by value.
std::vector<PageTextNode> page_text_nodes(const core::Page& page) {
  std::vector<PageTextNode> nodes;
  for (const auto& entry : page.nodes)
    if (std::holds_alternative<core::TextData>(entry.value.kind))
      nodes.push_back(PageTextNode{entry.value.transform, entry.key, entry.value});
  return nodes;
}

ml::TextBlock text_block_from_text_node(const core::Transform& transform, const core::TextData& data) {
  ml::TextBlock block;
  block.x = transform.x;
  block.y = transform.y;
  block.width = transform.width;
  block.height = transform.height;
  if (data.line_polygons) block.line_polygons = to_line_quads(*data.line_polygons);
  block.detector = data.detector;
  block.rotation_deg = data.rotation_deg;
  block.detected_font_size_px = data.detected_font_size_px;
  block.confidence = data.confidence;
  block.source_direction = data.source_direction;
  return block;
}

std::vector<ml::TextBlock> text_blocks_from_nodes(const core::Page* page) {
  std::vector<ml::TextBlock> blocks;
  if (page == nullptr) return blocks;
  for (const PageTextNode& node : page_text_nodes(*page))
    blocks.push_back(text_block_from_text_node(node.transform, node.text()));
  return blocks;
}

PendingTextNode text_node_from_block(ml::TextBlock block, std::string_view engine_id) {
  PendingTextNode pending;
  // Width and height become a far corner: x 10 with width 30 gives x2 40. add_text_node_ops
  // subtracts again to get the size.
  pending.bbox = {block.x, block.y, block.x + block.width, block.y + block.height};
  core::TextData& data = pending.data;
  if (block.line_polygons) data.line_polygons = to_line_polygons(*block.line_polygons);
  data.detector = block.detector ? std::move(*block.detector) : std::string(engine_id);
  data.rotation_deg = block.rotation_deg;
  data.detected_font_size_px = block.detected_font_size_px;
  data.confidence = block.confidence;
  data.source_direction = block.source_direction;
  return pending;
}

std::vector<PendingTextNode> pending_text_nodes_from_blocks(std::vector<ml::TextBlock> blocks,
                                                            std::string_view engine_id) {
  std::vector<PendingTextNode> pending;
  pending.reserve(blocks.size());
  for (ml::TextBlock& block : blocks) pending.push_back(text_node_from_block(std::move(block), engine_id));
  return pending;
}

std::vector<core::Op> remove_text_node_ops(const core::Page& page, const core::PageId& page_id) {
  std::vector<core::Op> ops;
  for (std::size_t index = 0; index < page.nodes.size(); ++index) {
    const auto& entry = page.nodes.entry_at(index);
    if (!std::holds_alternative<core::TextData>(entry.value.kind)) continue;
    // The index counts nodes of every kind: for image, text, text the two removals carry 1 and 2.
    // The second is not lowered for the first.
    ops.push_back(core::Op::RemoveNode{.page = page_id, .id = entry.key, .prev_node = entry.value, .prev_index = index});
  }
  return ops;
}

TextNodeReplacement plan_text_node_replacement(const core::Scene& scene, const core::PageId& page_id) {
  TextNodeReplacement plan;
  const core::Page* page = scene.page(page_id);
  if (page == nullptr) return plan;
  plan.removals = remove_text_node_ops(*page, page_id);
  // With 5 nodes of which 3 are text, 2 remain and the first new node goes to index 2, behind
  // them. The comparison keeps the unsigned subtraction from wrapping.
  plan.insert_at = page->nodes.size() > plan.removals.size() ? page->nodes.size() - plan.removals.size() : 0;
  return plan;
}

std::vector<core::Op> add_text_node_ops(const core::PageId& page_id, std::vector<PendingTextNode> nodes,
                                        std::uint64_t at) {
  std::vector<core::Op> ops;
  ops.reserve(nodes.size());
  for (PendingTextNode& pending : nodes) {
    const auto [x1, y1, x2, y2] = pending.bbox;
    // Braced initializers run in the order written, so the rotation is read from pending.data
    // before .kind moves that data away.
    core::Node node{
        .id = core::NodeId::generate(),
        .transform = {.x = x1,
                      .y = y1,
                      .width = x2 - x1,
                      .height = y2 - y1,
                      .rotation_deg = pending.data.rotation_deg.value_or(0.0f)},
        .visible = true,
        .kind = std::move(pending.data),
    };
    // From at = 2, three nodes get 2, 3 and 4, which keeps their reading order in the page.
    ops.push_back(core::Op::AddNode{.page = page_id, .node = std::move(node), .at = at++});
  }
  return ops;
}

std::vector<core::Op> replace_text_nodes_ops(const core::Scene& scene, const core::PageId& page_id,
                                             std::vector<PendingTextNode> nodes) {
  TextNodeReplacement plan = plan_text_node_replacement(scene, page_id);
  // Only the removals are moved out of the plan; insert_at is still read below.
  std::vector<core::Op> ops = std::move(plan.removals);
  for (core::Op& add : add_text_node_ops(page_id, std::move(nodes), plan.insert_at)) ops.push_back(std::move(add));
  return ops;
}

}  // namespace velumi::app::pipeline
