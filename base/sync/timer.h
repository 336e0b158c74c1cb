#pragma once
// Interruptible sleeps and deadlines on a `Clock`.
//
//   if (sleep_for(backoff, token) == WakeReason::cancelled) return;
//
//   Timer timeout(clock, 30s);
//   while (!done()) {
//     if (timeout.expired()) return fail("timed out");
//     ...
//   }
//
// A cancelled token ends any of these waits at once, whatever the deadline.

#include "base/sync/cancellation_token.h"
#include "base/sync/clock.h"

namespace velumi::sync {

WakeReason sleep_until(Clock::TimePoint deadline, const CancellationToken& token,
                       const Clock& clock = system_clock());
WakeReason sleep_for(Clock::Duration duration, const CancellationToken& token,
                     const Clock& clock = system_clock());

// A deadline fixed when the timer is made (or reset), read on its clock.
// The clock must outlive the timer.
class Timer {
 public:
  Timer(const Clock& clock, Clock::Duration duration);

  Clock::TimePoint deadline() const { return deadline_; }
  bool expired() const;
  // Zero once expired.
  Clock::Duration remaining() const;
  // Sleeps until the deadline or the token's cancellation.
  WakeReason wait(const CancellationToken& token) const;
  // Starts over: the new deadline is `duration` from now.
  void reset(Clock::Duration duration);

 private:
  const Clock* clock_;
  Clock::TimePoint deadline_;
};

}  // namespace velumi::sync
