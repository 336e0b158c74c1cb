/*
 * Feeds a table of interval lists, in order of their start, to `find_widest_gap` and compares the
 * gap it returns edge by edge. The rows together fix that a gap runs from the furthest end reached
 * so far to the next start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/pipeline/reading/widest_gap.h"

namespace velumi::app::pipeline {
namespace {

TEST(FindWidestGap, Table) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::vector<Interval> intervals;
    float min_gap;
    std::optional<Interval> expected;
  };
  // With {0, 100}, {20, 30}, {110, 120} the reach stays at 100 past the second interval, so the
  // gap is 100 to 110, not 30 to 110.
  const Case cases[] = {
      {"empty", {}, 1, std::nullopt},
      {"one interval", {{0, 10}}, 1, std::nullopt},
      {"one gap", {{0, 10}, {20, 30}}, 5, Interval{10, 20}},
      {"gap narrower than the minimum", {{0, 10}, {14, 30}}, 5, std::nullopt},
      {"gap exactly the minimum counts", {{0, 10}, {15, 30}}, 5, Interval{10, 15}},
      {"widest wins", {{0, 10}, {15, 20}, {40, 50}}, 1, Interval{20, 40}},
      {"first of equal widths wins", {{0, 10}, {20, 30}, {40, 50}}, 1, Interval{10, 20}},
      {"a long interval covers later starts", {{0, 100}, {20, 30}, {110, 120}}, 1, Interval{100, 110}},
      {"touching intervals leave no gap", {{0, 10}, {10, 20}}, 0, std::nullopt},
      {"NaN end keeps the reach", {{0, 10}, {12, nan}, {30, 40}}, 5, Interval{10, 30}},
      {"NaN first end is replaced by the next", {{0, nan}, {0, 10}, {30, 40}}, 5, Interval{10, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gap = find_widest_gap(c.intervals, c.min_gap);
    // Stops the test on a mismatch, as a gap where none is expected would read an empty `expected`
    // below.
    ASSERT_EQ(gap.has_value(), c.expected.has_value());
    if (gap) {
      EXPECT_EQ(gap->start, c.expected->start);
      EXPECT_EQ(gap->end, c.expected->end);
    }
  }
}

}  // namespace
}  // namespace velumi::app::pipeline
