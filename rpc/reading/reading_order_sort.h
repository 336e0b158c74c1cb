#pragma once
// Reading order of a page's text nodes from nothing but their boxes: the
// page's XY cut (app/pipeline/reading/xy_cut.h), which the detection engines
// use for fresh detections too.

#include <span>

#include "core/scene/ids.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc::reading {

// One text node's box in page pixels (the node's transform without its
// rotation) and its identity.
struct ReadingItem {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  core::NodeId id;

  bool operator==(const ReadingItem&) const = default;
};

// Smallest gap widths that count, along X and along Y.
struct CutTolerances {
  float x = 10.0f;
  float y = 8.0f;
};

// The tolerances for a whole page: 0.15 of the median width (at least 10)
// and 0.1 of the median height (at least 8).
CutTolerances cut_tolerances(std::span<const ReadingItem> items);

// Permutes `items` into reading order; `custom` leaves them as they are.
void sort_text_nodes_reading_order(std::span<ReadingItem> items, wire::ReadingOrder order);

// The cut itself, with tolerances fixed by the caller; `order` is rtl or ltr.
void xy_cut_sort_nodes(std::span<ReadingItem> items, CutTolerances tolerances, wire::ReadingOrder order);

}  // namespace velumi::rpc::reading
