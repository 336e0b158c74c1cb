#include "app/pipeline/reading/widest_gap.h"

#include <cmath>

namespace velumi::app::pipeline {

std::optional<Interval> find_widest_gap(std::span<const Interval> intervals, float min_gap) {
  if (intervals.size() < 2) return std::nullopt;
  std::optional<Interval> widest;
  float reach = intervals.front().end;
  for (const Interval& next : intervals.subspan(1)) {
    if (next.start > reach && next.start - reach >= min_gap) {
      Interval gap{reach, next.start};
      if (!widest || gap.end - gap.start > widest->end - widest->start) widest = gap;
    }
    // NaN is ignored on both sides: a NaN end never becomes the reach, and a
    // NaN first end is replaced by the next number.
    if (next.end > reach || std::isnan(reach)) reach = next.end;
  }
  return widest;
}

}  // namespace velumi::app::pipeline
