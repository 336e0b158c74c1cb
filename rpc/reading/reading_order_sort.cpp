/*
 * Orders text nodes by copying their boxes out, letting the XY cut compute an order of indices and
 * then applying that order to the nodes in place.
 */
#include "rpc/reading/reading_order_sort.h"

#include <vector>

#include "app/pipeline/reading/xy_cut.h"

namespace velumi::rpc::reading {
namespace {

// Box i must stay the box of item i, since the order is applied to the items by index.
std::vector<app::pipeline::BoxEdges> boxes_of(std::span<const ReadingItem> items) {
  std::vector<app::pipeline::BoxEdges> boxes;
  boxes.reserve(items.size());
  for (const ReadingItem& item : items) boxes.push_back({item.left, item.top, item.right, item.bottom});
  return boxes;
}

}  // namespace

CutTolerances cut_tolerances(std::span<const ReadingItem> items) {
  const app::pipeline::GapTolerances tolerances = app::pipeline::page_gap_tolerances(boxes_of(items));
  return CutTolerances{tolerances.x, tolerances.y};
}

void sort_text_nodes_reading_order(std::span<ReadingItem> items, wire::ReadingOrder order) {
  if (order == wire::ReadingOrder::custom || items.size() < 2) return;
  xy_cut_sort_nodes(items, cut_tolerances(items), order);
}

void xy_cut_sort_nodes(std::span<ReadingItem> items, CutTolerances tolerances, wire::ReadingOrder order) {
  // Checked here too for direct callers: the flag below only tells rtl from the rest, so `custom`
  // would be cut as left to right.
  if (items.size() < 2 || order == wire::ReadingOrder::custom) return;
  app::pipeline::apply_reading_order(
      items, app::pipeline::xy_cut_order(boxes_of(items), {tolerances.x, tolerances.y}, order == wire::ReadingOrder::rtl));
}

}  // namespace velumi::rpc::reading
