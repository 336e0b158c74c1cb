// The recursive XY-cut that puts fresh detections into reading order: cut
// the page at the widest empty band (rows before columns when the band
// between rows is clearly there), read each part in turn, and fall back to
// rows of fixed height where boxes crowd each other on both axes.

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/pipeline/reading/widest_gap.h"
#include "app/pipeline/text/text_block_bridge.h"

namespace velumi::app::pipeline {
namespace {

// A strict weak order on floats with NaN after every number. Plain `<` is
// not one when NaN is present, and the standard sorts may then read out of
// bounds; placing NaN last keeps every sort well defined.
bool less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

float x1(const PendingTextNode& n) { return n.bbox[0]; }
float y1(const PendingTextNode& n) { return n.bbox[1]; }
float x2(const PendingTextNode& n) { return n.bbox[2]; }
float y2(const PendingTextNode& n) { return n.bbox[3]; }

// The element at index n / 2 of the ascending values: for an even count the
// upper of the two middle values.
float median(std::vector<float> values) {
  std::ranges::sort(values, less);
  return values[values.size() / 2];
}

std::vector<Interval> sorted_intervals(std::span<const PendingTextNode> nodes, bool x_axis) {
  std::vector<Interval> intervals;
  intervals.reserve(nodes.size());
  for (const PendingTextNode& n : nodes)
    intervals.push_back(x_axis ? Interval{x1(n), x2(n)} : Interval{y1(n), y2(n)});
  std::ranges::stable_sort(intervals, [](const Interval& a, const Interval& b) { return less(a.start, b.start); });
  return intervals;
}

float width_of(const Interval& gap) { return gap.end - gap.start; }

// Left to right for `ltr`, right to left for `rtl`.
bool reads_before(float a, float b, ReadingOrder order) { return order == ReadingOrder::rtl ? less(b, a) : less(a, b); }

void order_by_rows(std::span<PendingTextNode> nodes, float min_gap_y, ReadingOrder order) {
  // Rows count from the page's top edge, not from the group's.
  const float band = 4 * min_gap_y;
  std::ranges::stable_sort(nodes, [&](const PendingTextNode& a, const PendingTextNode& b) {
    const float row_a = std::floor(y1(a) / band);
    const float row_b = std::floor(y1(b) / band);
    if (less(row_a, row_b)) return true;
    if (less(row_b, row_a)) return false;
    return reads_before(x1(a), x1(b), order);
  });
}

}  // namespace

void xy_cut_sort(std::span<PendingTextNode> nodes, float min_gap_x, float min_gap_y, ReadingOrder order) {
  if (nodes.size() <= 1 || order == ReadingOrder::custom) return;

  const std::vector<Interval> xs = sorted_intervals(nodes, true);
  const std::vector<Interval> ys = sorted_intervals(nodes, false);
  const std::optional<Interval> gx = find_widest_gap(xs, min_gap_x);
  const std::optional<Interval> gy = find_widest_gap(ys, min_gap_y);

  bool horizontal_cut = false;
  if (gx && gy)
    horizontal_cut = width_of(*gy) > 12 || width_of(*gy) > 0.4f * width_of(*gx);
  else if (gy)
    horizontal_cut = true;
  else if (!gx) {
    order_by_rows(nodes, min_gap_y, order);
    return;
  }

  const Interval gap = horizontal_cut ? *gy : *gx;
  const float cut = (gap.start + gap.end) * 0.5f;
  auto in_first_group = [&](const PendingTextNode& n) {
    if (horizontal_cut) return y1(n) + (y2(n) - y1(n)) * 0.5f <= cut;
    const float centre = x1(n) + (x2(n) - x1(n)) * 0.5f;
    return order == ReadingOrder::rtl ? centre >= cut : centre <= cut;
  };
  auto second = std::stable_partition(nodes.begin(), nodes.end(), in_first_group);
  const auto split = static_cast<std::size_t>(second - nodes.begin());

  if (split == 0 || split == nodes.size()) {
    // Only non-finite coordinates put every box on one side of a real gap;
    // recursing would never end.
    std::ranges::stable_sort(nodes, [&](const PendingTextNode& a, const PendingTextNode& b) {
      return reads_before(x1(a), x1(b), order);
    });
    return;
  }
  xy_cut_sort(nodes.first(split), min_gap_x, min_gap_y, order);
  xy_cut_sort(nodes.subspan(split), min_gap_x, min_gap_y, order);
}

void sort_text_blocks_reading_order(std::vector<PendingTextNode>& nodes, ReadingOrder order) {
  if (order == ReadingOrder::custom || nodes.size() < 2) return;

  std::vector<float> widths;
  std::vector<float> heights;
  for (const PendingTextNode& n : nodes) {
    widths.push_back(x2(n) - x1(n));
    heights.push_back(y2(n) - y1(n));
  }
  const float min_gap_x = std::max(0.15f * std::max(median(widths), 1.0f), 10.0f);
  const float min_gap_y = std::max(0.1f * std::max(median(heights), 1.0f), 8.0f);
  xy_cut_sort(nodes, min_gap_x, min_gap_y, order);
}

}  // namespace velumi::app::pipeline
