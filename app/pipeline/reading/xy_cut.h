#pragma once
// Reading order of boxes on a comic page by a recursive XY cut: the widest
// empty band between boxes (between rows or between columns) splits the set,
// the group read first goes in front, and each group is cut again; where no
// band is wide enough the boxes are taken by row bands from the page's top
// and, within a band, in the reading direction. Rows always run top to
// bottom; right-to-left reading takes right-hand columns first (manga).
//
// One procedure for fresh detections and for the reorder-text-nodes route, so
// both order a page the same way. Everything is in 32-bit floats; sorts are
// stable and put NaN after every number (plain `<` is no strict weak order
// with NaN, and the standard sorts may then misbehave), so the result is
// always a permutation of the input.

#include <cstddef>
#include <span>
#include <vector>

namespace velumi::app::pipeline {

struct BoxEdges {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};

// Smallest gap widths that count, along X and along Y.
struct GapTolerances {
  float x = 10.0f;
  float y = 8.0f;
};

// The tolerances of a whole page, kept through the whole cut: 0.15 of the
// median width (at least 10) and 0.1 of the median height (at least 8); the
// median of an even count is the upper middle value.
GapTolerances page_gap_tolerances(std::span<const BoxEdges> boxes);

// The indexes of `boxes` in reading order.
std::vector<std::size_t> xy_cut_order(std::span<const BoxEdges> boxes, GapTolerances tolerances, bool right_to_left);

// Puts `items` into the order `xy_cut_order` gave for their boxes.
template <class T>
void apply_reading_order(std::span<T> items, const std::vector<std::size_t>& order) {
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t index : order) sorted.push_back(std::move(items[index]));
  std::move(sorted.begin(), sorted.end(), items.begin());
}

}  // namespace velumi::app::pipeline
