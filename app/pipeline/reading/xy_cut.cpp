#include "app/pipeline/reading/xy_cut.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/pipeline/reading/widest_gap.h"

namespace velumi::app::pipeline {
namespace {

// A row gap wins outright above this width, or above this share of the
// column gap.
constexpr float kRowGapWins = 12.0f;
constexpr float kRowGapShareOfColumnGap = 0.4f;

bool less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

struct Entry {
  BoxEdges box;
  std::size_t index;
};

float median(std::vector<float> values) {
  std::ranges::sort(values, less);
  return values[values.size() / 2];
}

std::vector<Interval> sorted_intervals(std::span<const Entry> entries, bool along_x) {
  std::vector<Interval> intervals;
  intervals.reserve(entries.size());
  for (const Entry& e : entries)
    intervals.push_back(along_x ? Interval{e.box.left, e.box.right} : Interval{e.box.top, e.box.bottom});
  std::ranges::stable_sort(intervals, [](const Interval& a, const Interval& b) { return less(a.start, b.start); });
  return intervals;
}

float width_of(const Interval& gap) { return gap.end - gap.start; }

bool reads_before(float a, float b, bool rtl) { return rtl ? less(b, a) : less(a, b); }

// Rows count from the page's top edge, not from the group's.
void order_by_row_bands(std::span<Entry> entries, float tol_y, bool rtl) {
  const float band = 4.0f * tol_y;
  std::ranges::stable_sort(entries, [&](const Entry& a, const Entry& b) {
    const float row_a = std::floor(a.box.top / band);
    const float row_b = std::floor(b.box.top / band);
    if (less(row_a, row_b)) return true;
    if (less(row_b, row_a)) return false;
    return reads_before(a.box.left, b.box.left, rtl);
  });
}

// Cuts one range in place; gives the size of the group read first when the
// cut split it into two non-empty groups, otherwise the range is final.
std::optional<std::size_t> cut_once(std::span<Entry> entries, GapTolerances tol, bool rtl) {
  const std::optional<Interval> gx = find_widest_gap(sorted_intervals(entries, true), tol.x);
  const std::optional<Interval> gy = find_widest_gap(sorted_intervals(entries, false), tol.y);

  bool horizontal_cut = false;
  if (gx && gy)
    horizontal_cut = width_of(*gy) > kRowGapWins || width_of(*gy) > kRowGapShareOfColumnGap * width_of(*gx);
  else if (gy)
    horizontal_cut = true;
  else if (!gx) {
    order_by_row_bands(entries, tol.y, rtl);
    return std::nullopt;
  }

  const Interval gap = horizontal_cut ? *gy : *gx;
  const float cut = (gap.start + gap.end) * 0.5f;
  auto read_first = [&](const Entry& e) {
    if (horizontal_cut) return e.box.top + (e.box.bottom - e.box.top) * 0.5f <= cut;
    const float centre = e.box.left + (e.box.right - e.box.left) * 0.5f;
    return rtl ? centre >= cut : centre <= cut;
  };
  const auto split = static_cast<std::size_t>(std::stable_partition(entries.begin(), entries.end(), read_first) -
                                              entries.begin());
  if (split > 0 && split < entries.size()) return split;
  // Only non-finite coordinates or boxes of negative size put every box on
  // one side of a real gap; cutting again would never end.
  std::ranges::stable_sort(entries,
                           [&](const Entry& a, const Entry& b) { return reads_before(a.box.left, b.box.left, rtl); });
  return std::nullopt;
}

}  // namespace

GapTolerances page_gap_tolerances(std::span<const BoxEdges> boxes) {
  if (boxes.empty()) return {};
  std::vector<float> widths;
  std::vector<float> heights;
  widths.reserve(boxes.size());
  heights.reserve(boxes.size());
  for (const BoxEdges& box : boxes) {
    widths.push_back(box.right - box.left);
    heights.push_back(box.bottom - box.top);
  }
  // fmax takes the number when one side is NaN.
  return GapTolerances{std::fmax(0.15f * std::fmax(median(std::move(widths)), 1.0f), 10.0f),
                       std::fmax(0.1f * std::fmax(median(std::move(heights)), 1.0f), 8.0f)};
}

std::vector<std::size_t> xy_cut_order(std::span<const BoxEdges> boxes, GapTolerances tolerances, bool right_to_left) {
  std::vector<Entry> entries;
  entries.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) entries.push_back({boxes[i], i});

  // The recursion runs on a stack of its own: a staircase of boxes cuts once
  // per box, and a page may hold thousands of them. Groups are disjoint
  // ranges, so the order in which they are cut does not matter.
  std::vector<std::span<Entry>> pending{std::span<Entry>(entries)};
  while (!pending.empty()) {
    std::span<Entry> range = pending.back();
    pending.pop_back();
    if (range.size() < 2) continue;
    if (auto split = cut_once(range, tolerances, right_to_left)) {
      pending.push_back(range.subspan(*split));
      pending.push_back(range.first(*split));
    }
  }

  std::vector<std::size_t> order;
  order.reserve(entries.size());
  for (const Entry& e : entries) order.push_back(e.index);
  return order;
}

}  // namespace velumi::app::pipeline
