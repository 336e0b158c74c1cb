#pragma once
// The gap search of the XY-cut reading order: the widest empty band between
// intervals on one axis. Shared by the detection engines (ordering new text
// blocks) and the reorder-text-nodes route (ordering existing text nodes), so
// both cut pages the same way.

#include <optional>
#include <span>

namespace velumi::app::pipeline {

struct Interval {
  float start = 0;
  float end = 0;
};

// `intervals` sorted by start. A gap counts when it is at least `min_gap`
// wide; of equally wide gaps the first wins. A NaN end leaves the running
// reach unchanged. Fewer than two intervals: none.
std::optional<Interval> find_widest_gap(std::span<const Interval> intervals, float min_gap);

}  // namespace velumi::app::pipeline
