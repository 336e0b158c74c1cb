#pragma once
// A clock for tests of retrying code: every sleep returns at once, moves the
// clock's time to its deadline, and is recorded.

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/sync/clock.h"

namespace velumi::testing {

class RecordingClock final : public sync::Clock {
 public:
  TimePoint now() const override { return now_; }
  sync::WakeReason sleep_until(TimePoint deadline, const sync::CancellationToken& token) const override {
    if (token.is_cancelled()) return sync::WakeReason::cancelled;
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
    now_ = std::max(now_, deadline);
    return sync::WakeReason::deadline;
  }
  mutable std::vector<std::chrono::milliseconds> waits;

 private:
  mutable TimePoint now_{};
};

}  // namespace velumi::testing
