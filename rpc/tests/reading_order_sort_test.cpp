// The XY-cut reading order on the worked examples: which cut wins, the
// direction of columns, the fixed row bands, the fallbacks, and the
// invariants that hold for any input (a permutation; sorting twice changes
// nothing).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rpc/reading/reading_order_sort.h"

namespace velumi::rpc::reading {
namespace {

using wire::ReadingOrder;

struct Box {
  std::string name;
  float x, y, w, h;
};

// The names of `boxes` after sorting them in the given order.
std::vector<std::string> sorted_names(const std::vector<Box>& boxes, ReadingOrder order) {
  std::vector<ReadingItem> items;
  std::vector<std::string> names;
  for (const Box& b : boxes) {
    items.push_back(ReadingItem{b.x, b.y, b.x + b.w, b.y + b.h, core::NodeId::generate()});
  }
  std::vector<ReadingItem> original = items;
  sort_text_nodes_reading_order(items, order);
  for (const ReadingItem& item : items) {
    auto at = std::find(original.begin(), original.end(), item) - original.begin();
    names.push_back(boxes[static_cast<std::size_t>(at)].name);
  }
  return names;
}

// A 2 × 2 grid of boxes `w` × `h`, given row by row, left to right.
std::vector<Box> grid(float w, float h, float column_gap, float row_gap) {
  const float x2 = w + column_gap;
  const float y2 = h + row_gap;
  return {{"TL", 0, 0, w, h}, {"TR", x2, 0, w, h}, {"BL", 0, y2, w, h}, {"BR", x2, y2, w, h}};
}

using Names = std::vector<std::string>;

TEST(ReadingOrderSort, WorkedExamples) {
  struct Row {
    std::string what;
    std::vector<Box> boxes;
    ReadingOrder order;
    Names expected;
  };
  const std::vector<Box> spread = {{"A", 0, 0, 100, 50}, {"B", 0, 200, 100, 50}, {"C", 500, 100, 100, 50}};
  // A right of B on top, C across the bottom.
  const std::vector<Box> two_then_one = {{"A", 300, 0, 100, 50}, {"B", 0, 0, 100, 50}, {"C", 0, 200, 400, 50}};
  const Row rows[] = {
      {"rows 13 apart beat columns 300 apart", grid(50, 40, 300, 13), ReadingOrder::rtl, {"TR", "TL", "BR", "BL"}},
      {"rows 10 apart lose to columns 300 apart", grid(50, 40, 300, 10), ReadingOrder::rtl,
       {"TR", "BR", "TL", "BL"}},
      {"rows 10 apart beat columns 20 apart (10 > 8)", grid(50, 40, 20, 10), ReadingOrder::rtl,
       {"TR", "TL", "BR", "BL"}},
      {"2x2 rtl, rows 20 apart", grid(50, 40, 100, 20), ReadingOrder::rtl, {"TR", "TL", "BR", "BL"}},
      {"2x2 rtl, rows 10 apart", grid(50, 40, 100, 10), ReadingOrder::rtl, {"TR", "BR", "TL", "BL"}},
      {"2x2 ltr, rows 20 apart", grid(50, 40, 100, 20), ReadingOrder::ltr, {"TL", "TR", "BL", "BR"}},
      {"2x2 ltr, rows 10 apart", grid(50, 40, 100, 10), ReadingOrder::ltr, {"TL", "BL", "TR", "BR"}},
      {"rows win over a wide column gap", spread, ReadingOrder::ltr, {"A", "C", "B"}},
      {"two then one, rtl", two_then_one, ReadingOrder::rtl, {"A", "B", "C"}},
      {"two then one, ltr", two_then_one, ReadingOrder::ltr, {"B", "A", "C"}},
      {"side by side 100 apart, ltr", {{"L", 0, 0, 50, 40}, {"R", 150, 0, 50, 40}}, ReadingOrder::ltr, {"L", "R"}},
      {"side by side 100 apart, rtl", {{"L", 0, 0, 50, 40}, {"R", 150, 0, 50, 40}}, ReadingOrder::rtl, {"R", "L"}},
      {"one above the other, rtl", {{"D", 0, 140, 50, 40}, {"U", 0, 0, 50, 40}}, ReadingOrder::rtl, {"U", "D"}},
      {"one above the other, ltr", {{"D", 0, 140, 50, 40}, {"U", 0, 0, 50, 40}}, ReadingOrder::ltr, {"U", "D"}},
      // Median width 200 gives tol_x 30: 25 pixels is no gap, the left edge decides.
      {"too close for a column gap, ltr", {{"R", 225, 0, 200, 40}, {"L", 0, 0, 200, 40}}, ReadingOrder::ltr,
       {"L", "R"}},
      {"too close for a column gap, rtl", {{"L", 0, 0, 200, 40}, {"R", 225, 0, 200, 40}}, ReadingOrder::rtl,
       {"R", "L"}},
      // tol_y 8 makes bands of 32 pixels from the page's top edge.
      {"top 30 before top 34 whatever the left edges", {{"Q", 0, 34, 200, 40}, {"P", 100, 30, 200, 40}},
       ReadingOrder::ltr, {"P", "Q"}},
      {"tops 33 and 63 share a band: left edge decides", {{"R", 100, 33, 200, 40}, {"S", 0, 63, 200, 40}},
       ReadingOrder::ltr, {"S", "R"}},
      {"same band, rtl", {{"S", 0, 63, 200, 40}, {"R", 100, 33, 200, 40}}, ReadingOrder::rtl, {"R", "S"}},
      // Zero sizes: medians of 0, tolerances 10 and 8.
      {"zero-size boxes", {{"B", 0, 20, 0, 0}, {"A", 0, 0, 0, 0}, {"C", 30, 0, 0, 0}}, ReadingOrder::ltr,
       {"A", "C", "B"}},
      {"custom changes nothing", grid(50, 40, 100, 20), ReadingOrder::custom, {"TL", "TR", "BL", "BR"}},
      {"one box", {{"A", 5, 5, 10, 10}}, ReadingOrder::rtl, {"A"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sorted_names(row.boxes, row.order), row.expected) << row.what;
  }
  std::vector<ReadingItem> none;
  sort_text_nodes_reading_order(none, ReadingOrder::rtl);
  EXPECT_TRUE(none.empty());
}

TEST(ReadingOrderSort, TolerancesFromMedians) {
  struct Row {
    std::vector<Box> boxes;
    float tol_x, tol_y;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Row rows[] = {
      {{{"a", 0, 0, 200, 40}}, 30.0f, 8.0f},
      {{{"a", 0, 0, 400, 300}, {"b", 0, 0, 100, 100}}, 60.0f, 30.0f},  // even count: the upper middle value
      {{{"a", 0, 0, 0, 0}}, 10.0f, 8.0f},
      {{{"a", 0, 0, nan, nan}}, 10.0f, 8.0f},
  };
  for (const Row& row : rows) {
    std::vector<ReadingItem> items;
    for (const Box& b : row.boxes) items.push_back({b.x, b.y, b.x + b.w, b.y + b.h, {}});
    CutTolerances tol = cut_tolerances(items);
    EXPECT_FLOAT_EQ(tol.x, row.tol_x);
    EXPECT_FLOAT_EQ(tol.y, row.tol_y);
  }
}

// Any boxes, NaN, negative sizes and duplicates included: the result is a
// permutation, and sorting it again changes nothing.
TEST(ReadingOrderSort, PermutationAndStableOnRandomPages) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> coord(0.0f, 1000.0f);
  std::uniform_real_distribution<float> size(-20.0f, 300.0f);
  std::uniform_int_distribution<int> odd(0, 19);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int round = 0; round < 300; ++round) {
    std::vector<ReadingItem> items(static_cast<std::size_t>(round % 40));
    for (ReadingItem& item : items) {
      item.left = odd(rng) == 0 ? nan : coord(rng);
      item.top = odd(rng) == 0 ? nan : coord(rng);
      item.right = item.left + size(rng);
      item.bottom = item.top + size(rng);
      item.id = core::NodeId::generate();
    }
    for (ReadingOrder order : {ReadingOrder::rtl, ReadingOrder::ltr}) {
      std::vector<ReadingItem> sorted = items;
      sort_text_nodes_reading_order(sorted, order);
      auto by_id = [](const ReadingItem& a, const ReadingItem& b) { return a.id < b.id; };
      std::vector<ReadingItem> a = items, b = sorted;
      std::sort(a.begin(), a.end(), by_id);
      std::sort(b.begin(), b.end(), by_id);
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& l, const auto& r) {
        return l.id == r.id;
      })) << "round " << round;
      bool has_nan = std::any_of(items.begin(), items.end(), [](const ReadingItem& i) {
        return std::isnan(i.left) || std::isnan(i.top);
      });
      if (has_nan) continue;  // idempotence is promised for numbers only
      std::vector<ReadingItem> again = sorted;
      sort_text_nodes_reading_order(again, order);
      for (std::size_t i = 0; i < again.size(); ++i) ASSERT_EQ(again[i].id, sorted[i].id) << "round " << round;
    }
  }
}

// A staircase cuts once per box, one box off the top at every level.
TEST(ReadingOrderSort, Staircase) {
  std::vector<ReadingItem> items;
  for (int i = 0; i < 2000; ++i) {
    float v = static_cast<float>(2000 - i) * 60.0f;
    items.push_back({v, v, v + 40.0f, v + 40.0f, core::NodeId::generate()});
  }
  sort_text_nodes_reading_order(items, ReadingOrder::ltr);
  for (std::size_t i = 1; i < items.size(); ++i) ASSERT_LT(items[i - 1].top, items[i].top);
}

}  // namespace
}  // namespace velumi::rpc::reading
