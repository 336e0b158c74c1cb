// The reading-order sort of fresh detections: the worked page (rows before
// columns), columns against rows, the minimum gaps, the row bands of
// crowded boxes, and a permutation property over random pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/pipeline/text/text_block_bridge.h"

namespace velumi::app::pipeline {
namespace {

struct Box {
  std::string name;
  float x1, y1, x2, y2;
};

// The boxes' names in the order the sort leaves them; each box's name rides
// in its text so the result can be read back.
std::vector<std::string> sorted_names(const std::vector<Box>& boxes, ReadingOrder order) {
  std::vector<PendingTextNode> nodes;
  for (const Box& b : boxes) {
    PendingTextNode node{.bbox = {b.x1, b.y1, b.x2, b.y2}, .data = {}};
    node.data.text = b.name;
    nodes.push_back(std::move(node));
  }
  sort_text_blocks_reading_order(nodes, order);
  std::vector<std::string> names;
  for (const PendingTextNode& n : nodes) names.push_back(*n.data.text);
  return names;
}

TEST(ReadingOrderSort, Table) {
  // The worked page: C spans both columns below A (right) and B (left).
  const std::vector<Box> worked = {{"C", 100, 200, 400, 300}, {"A", 300, 10, 400, 110}, {"B", 100, 10, 200, 110}};
  // Two columns of two boxes; the rows are 20 px apart (> 12): rows first.
  const std::vector<Box> wide_rows = {
      {"top-left", 0, 0, 100, 100}, {"top-right", 200, 0, 300, 100},
      {"bottom-left", 0, 120, 100, 220}, {"bottom-right", 200, 120, 300, 220}};
  // The same columns with rows 10 px apart (not > 12, not > 0.4 × 100):
  // columns first, each read top to bottom.
  const std::vector<Box> close_rows = {
      {"top-left", 0, 0, 100, 100}, {"top-right", 200, 0, 300, 100},
      {"bottom-left", 0, 110, 100, 210}, {"bottom-right", 200, 110, 300, 210}};
  // Ten boxes of median width 40 make min_gap_x 10 (not 6): the gap of 8
  // between the two groups is no cut, so the row bands decide (the left
  // group's row first), where a cut would have read the right group first.
  std::vector<Box> narrow_gap;
  for (int i = 0; i < 5; ++i) narrow_gap.push_back({"L" + std::to_string(i), float(i) * 8, 0, float(i) * 8 + 40, 30});
  for (int i = 0; i < 5; ++i)
    narrow_gap.push_back({"R" + std::to_string(i), 80 + float(i) * 8, 33, 120 + float(i) * 8, 63});
  // Overlapping on both axes: rows 4 × min_gap_y = 32 high from the page
  // top, so tops at 31 and 33 fall into different rows.
  const std::vector<Box> bands = {{"lower-left", 0, 33, 60, 73}, {"upper-right", 40, 31, 100, 71}};
  const std::vector<Box> same_band = {{"left", 0, 33, 60, 73}, {"right", 40, 35, 100, 75}};

  struct Case {
    std::string name;
    std::vector<Box> boxes;
    ReadingOrder order;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"worked page rtl", worked, ReadingOrder::rtl, {"A", "B", "C"}},
      {"worked page ltr", worked, ReadingOrder::ltr, {"B", "A", "C"}},
      {"worked page custom", worked, ReadingOrder::custom, {"C", "A", "B"}},
      {"empty", {}, ReadingOrder::rtl, {}},
      {"single", {{"only", 5, 5, 10, 10}}, ReadingOrder::rtl, {"only"}},
      {"side by side rtl", {{"left", 0, 0, 50, 20}, {"right", 70, 0, 120, 20}}, ReadingOrder::rtl, {"right", "left"}},
      {"side by side ltr", {{"right", 70, 0, 120, 20}, {"left", 0, 0, 50, 20}}, ReadingOrder::ltr, {"left", "right"}},
      {"rows first rtl", wide_rows, ReadingOrder::rtl, {"top-right", "top-left", "bottom-right", "bottom-left"}},
      {"columns first rtl", close_rows, ReadingOrder::rtl,
       {"top-right", "bottom-right", "top-left", "bottom-left"}},
      {"columns first ltr", close_rows, ReadingOrder::ltr, {"top-left", "bottom-left", "top-right", "bottom-right"}},
      {"gap below the minimum", narrow_gap, ReadingOrder::rtl,
       {"L4", "L3", "L2", "L1", "L0", "R4", "R3", "R2", "R1", "R0"}},
      {"row bands from the page top", bands, ReadingOrder::ltr, {"upper-right", "lower-left"}},
      {"one band reads rtl", same_band, ReadingOrder::rtl, {"right", "left"}},
      {"one band reads ltr", same_band, ReadingOrder::ltr, {"left", "right"}},
      {"equal keys keep the detector order", {{"first", 0, 0, 50, 50}, {"second", 0, 0, 50, 50}}, ReadingOrder::rtl,
       {"first", "second"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted_names(c.boxes, c.order), c.expected) << c.name;
}

TEST(ReadingOrderSort, IsAPermutationForAnyBoxes) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(0, 1000);
  std::uniform_real_distribution<float> extent(1, 200);
  for (int round = 0; round < 200; ++round) {
    std::vector<Box> boxes;
    const int n = round % 17;
    for (int i = 0; i < n; ++i) {
      float x = coordinate(random), y = coordinate(random);
      boxes.push_back({std::to_string(i), x, y, x + extent(random), y + extent(random)});
    }
    if (round % 5 == 0 && n > 2) boxes[1].x1 = std::nanf("");
    for (ReadingOrder order : {ReadingOrder::rtl, ReadingOrder::ltr}) {
      std::vector<std::string> names = sorted_names(boxes, order);
      std::vector<std::string> given;
      for (const Box& b : boxes) given.push_back(b.name);
      std::ranges::sort(names);
      std::ranges::sort(given);
      EXPECT_EQ(names, given) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace velumi::app::pipeline
