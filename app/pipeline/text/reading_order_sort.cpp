// The reading order of fresh detections: the page's XY cut over the pending
// nodes' boxes.

#include <vector>

#include "app/pipeline/reading/xy_cut.h"
#include "app/pipeline/text/text_block_bridge.h"

namespace velumi::app::pipeline {
namespace {

// Box i belongs to node i, which is what lets the indexes from the cut be used on the nodes. The
// corners x1, y1, x2, y2 fill left, top, right and bottom in that order.
std::vector<BoxEdges> boxes_of(std::span<const PendingTextNode> nodes) {
  std::vector<BoxEdges> boxes;
  boxes.reserve(nodes.size());
  for (const PendingTextNode& n : nodes) boxes.push_back({n.bbox[0], n.bbox[1], n.bbox[2], n.bbox[3]});
  return boxes;
}

}  // namespace

void xy_cut_sort(std::span<PendingTextNode> nodes, float min_gap_x, float min_gap_y, ReadingOrder order) {
  if (nodes.size() <= 1 || order == ReadingOrder::custom) return;
  // The cut works on copied boxes and is complete before a node is moved.
  apply_reading_order(nodes, xy_cut_order(boxes_of(nodes), {min_gap_x, min_gap_y}, order == ReadingOrder::rtl));
}

void sort_text_blocks_reading_order(std::vector<PendingTextNode>& nodes, ReadingOrder order) {
  if (order == ReadingOrder::custom || nodes.size() < 2) return;
  // Kept in a local because the page tolerances and the cut need the same boxes.
  const std::vector<BoxEdges> boxes = boxes_of(nodes);
  apply_reading_order(std::span<PendingTextNode>(nodes),
                      xy_cut_order(boxes, page_gap_tolerances(boxes), order == ReadingOrder::rtl));
}

}  // namespace velumi::app::pipeline
