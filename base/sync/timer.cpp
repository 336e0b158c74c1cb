/*
 * Forwards waits to the given `Clock` and keeps a timer as one absolute deadline, so time spent
 * between calls counts against it.
 */
#include "base/sync/timer.h"

#include <algorithm>

namespace velumi::sync {

WakeReason sleep_until(Clock::TimePoint deadline, const CancellationToken& token, const Clock& clock) {
  return clock.sleep_until(deadline, token);
}

WakeReason sleep_for(Clock::Duration duration, const CancellationToken& token, const Clock& clock) {
  return clock.sleep_for(duration, token);
}

Timer::Timer(const Clock& clock, Clock::Duration duration)
    : clock_(&clock), deadline_(clock.deadline_after(duration)) {}

bool Timer::expired() const { return clock_->now() >= deadline_; }

Clock::Duration Timer::remaining() const {
  // Past the deadline the difference is negative, and the clamp turns it into zero; `expired` is
  // already true when the difference is exactly zero.
  return std::max(deadline_ - clock_->now(), Clock::Duration::zero());
}

WakeReason Timer::wait(const CancellationToken& token) const { return clock_->sleep_until(deadline_, token); }

void Timer::reset(Clock::Duration duration) { deadline_ = clock_->deadline_after(duration); }

}  // namespace velumi::sync
