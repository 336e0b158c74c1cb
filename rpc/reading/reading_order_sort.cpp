#include "rpc/reading/reading_order_sort.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "app/pipeline/reading/widest_gap.h"

namespace velumi::rpc::reading {
namespace {

using app::pipeline::Interval;
using wire::ReadingOrder;

// A row gap wins outright above this width, whatever the column gap.
constexpr float kRowGapWins = 12.0f;
constexpr float kRowGapShareOfColumnGap = 0.4f;

// libstdc++'s stable sort only ever asks "is b before a", which stays safe
// with NaN keys that compare false both ways: they simply keep their place.
template <class T, class Less>
void stable_sort_by(std::span<T> items, Less less) {
  std::stable_sort(items.begin(), items.end(), less);
}

float median(std::vector<float> values) {
  stable_sort_by(std::span<float>(values), [](float a, float b) { return a < b; });
  return values[values.size() / 2];
}

std::vector<Interval> sorted_intervals(std::span<const ReadingItem> items, bool along_x) {
  std::vector<Interval> intervals;
  intervals.reserve(items.size());
  for (const ReadingItem& item : items) {
    intervals.push_back(along_x ? Interval{item.left, item.right} : Interval{item.top, item.bottom});
  }
  stable_sort_by(std::span<Interval>(intervals),
                 [](const Interval& a, const Interval& b) { return a.start < b.start; });
  return intervals;
}

float width_of(const Interval& gap) { return gap.end - gap.start; }

void sort_by_left(std::span<ReadingItem> items, ReadingOrder order) {
  if (order == ReadingOrder::rtl) {
    stable_sort_by(items, [](const ReadingItem& a, const ReadingItem& b) { return b.left < a.left; });
  } else {
    stable_sort_by(items, [](const ReadingItem& a, const ReadingItem& b) { return a.left < b.left; });
  }
}

// Bands of four row tolerances measured from the page's top edge, then the
// left edge in reading direction.
void sort_by_row_bands(std::span<ReadingItem> items, float tol_y, ReadingOrder order) {
  const float band = 4.0f * tol_y;
  const bool rtl = order == ReadingOrder::rtl;
  stable_sort_by(items, [band, rtl](const ReadingItem& a, const ReadingItem& b) {
    const float row_a = std::floor(a.top / band);
    const float row_b = std::floor(b.top / band);
    if (row_a < row_b) return true;
    if (row_b < row_a) return false;
    return rtl ? b.left < a.left : a.left < b.left;
  });
}

enum class Cut { horizontal, vertical };

// Cuts one range in place and returns the size of the group read first when
// the cut split it into two non-empty groups; otherwise the range is already
// in its final order.
std::optional<std::size_t> cut_once(std::span<ReadingItem> items, CutTolerances tol, ReadingOrder order) {
  const std::vector<Interval> xs = sorted_intervals(items, true);
  const std::vector<Interval> ys = sorted_intervals(items, false);
  const std::optional<Interval> gx = app::pipeline::find_widest_gap(xs, tol.x);
  const std::optional<Interval> gy = app::pipeline::find_widest_gap(ys, tol.y);

  Interval gap;
  Cut cut;
  if (gx && gy) {
    const bool rows_first =
        width_of(*gy) > kRowGapWins || width_of(*gy) > kRowGapShareOfColumnGap * width_of(*gx);
    cut = rows_first ? Cut::horizontal : Cut::vertical;
    gap = rows_first ? *gy : *gx;
  } else if (gx) {
    cut = Cut::vertical;
    gap = *gx;
  } else if (gy) {
    cut = Cut::horizontal;
    gap = *gy;
  } else {
    sort_by_row_bands(items, tol.y, order);
    return std::nullopt;
  }

  const float c = (gap.start + gap.end) * 0.5f;
  auto read_first = [cut, order, c](const ReadingItem& item) {
    if (cut == Cut::horizontal) return item.top + (item.bottom - item.top) * 0.5f <= c;
    const float centre = item.left + (item.right - item.left) * 0.5f;
    return order == ReadingOrder::rtl ? centre >= c : centre <= c;
  };
  std::stable_partition(items.begin(), items.end(), read_first);
  const auto k = static_cast<std::size_t>(std::count_if(items.begin(), items.end(), read_first));
  if (k > 0 && k < items.size()) return k;
  // Only boxes of negative size or NaN coordinates get here.
  sort_by_left(items, order);
  return std::nullopt;
}

}  // namespace

CutTolerances cut_tolerances(std::span<const ReadingItem> items) {
  if (items.empty()) return {};
  std::vector<float> widths;
  std::vector<float> heights;
  widths.reserve(items.size());
  heights.reserve(items.size());
  for (const ReadingItem& item : items) {
    widths.push_back(item.right - item.left);
    heights.push_back(item.bottom - item.top);
  }
  // fmax takes the number when one side is NaN, so a NaN median counts as 1.
  return CutTolerances{std::fmax(std::fmax(median(std::move(widths)), 1.0f) * 0.15f, 10.0f),
                       std::fmax(std::fmax(median(std::move(heights)), 1.0f) * 0.1f, 8.0f)};
}

void sort_text_nodes_reading_order(std::span<ReadingItem> items, ReadingOrder order) {
  if (order == ReadingOrder::custom || items.size() < 2) return;
  xy_cut_sort_nodes(items, cut_tolerances(items), order);
}

void xy_cut_sort_nodes(std::span<ReadingItem> items, CutTolerances tolerances, ReadingOrder order) {
  // The recursion runs on a stack of its own: a staircase of boxes cuts
  // once per box, and a page may hold thousands of them. The groups are
  // disjoint ranges, so the order in which they are cut does not matter.
  std::vector<std::span<ReadingItem>> pending{items};
  while (!pending.empty()) {
    std::span<ReadingItem> range = pending.back();
    pending.pop_back();
    if (range.size() < 2) continue;
    if (auto k = cut_once(range, tolerances, order)) {
      pending.push_back(range.subspan(*k));
      pending.push_back(range.first(*k));
    }
  }
}

}  // namespace velumi::rpc::reading
