#include "rpc/server/recent_rate.h"

#include <algorithm>
#include <cmath>

namespace velumi::rpc {
namespace {

// Marks closer together than a sixteenth of the window are merged.
constexpr int kStepsPerWindow = 16;

}  // namespace

RecentRate::RecentRate(Duration window, std::uint64_t bytes_per_second, Duration lateness)
    : window_(std::max(window, Duration{1}) + std::max(lateness, Duration::zero())),
      needed_(static_cast<std::uint64_t>(std::ceil(static_cast<double>(bytes_per_second) *
                                                   std::chrono::duration<double>(std::max(window, Duration{1})).count()))) {}

void RecentRate::arrived(Duration waited, std::uint64_t total) {
  if (!marks_.empty() && total <= marks_.back().total) return;
  const Duration step = window_ / kStepsPerWindow;
  if (marks_.size() >= 2 && waited - marks_[marks_.size() - 2].waited < step)
    marks_.back() = Mark{waited, total};
  else
    marks_.push_back(Mark{waited, total});
  // Only the last mark at or before the window's start still counts of
  // those before it.
  const Duration start = waited - window_;
  std::size_t first = 0;
  while (first + 1 < marks_.size() && marks_[first + 1].waited <= start) ++first;
  marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(first));
}

RecentRate::Duration RecentRate::wait_left(Duration waited) const {
  if (needed_ == 0) return Duration::max();
  const std::uint64_t total = marks_.empty() ? 0 : marks_.back().total;
  // With no more bytes, the window falls short once its start passes the
  // first mark whose total leaves fewer than `needed_` bytes after it; a
  // body that has not sent that many in all falls short when the first
  // window ends.
  Duration short_at = window_;
  if (total >= needed_) {
    const auto mark = std::ranges::find_if(marks_, [&](const Mark& m) { return m.total > total - needed_; });
    short_at = std::max(short_at, mark->waited + window_);
  }
  return std::max(short_at - waited, Duration::zero());
}

}  // namespace velumi::rpc
