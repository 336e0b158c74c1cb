#pragma once
// The clock seam: code that sleeps or reads the time takes a `const Clock&`,
// so that tests drive time by hand (`ManualClock`) instead of sleeping.
//
// Every sleep is cancellable: `sleep_until` returns as soon as its token is
// cancelled, and says which of the two woke it.
//
// Only sleeps go through the seam; the timed receives of the channels wait
// on the real steady clock. Code whose timing tests must control sleeps on
// a Clock and polls (`try_recv`) between sleeps.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "base/sync/cancellation_token.h"

namespace velumi::sync {

enum class WakeReason {
  deadline,   // the deadline passed
  cancelled,  // the token was cancelled first (or already was)
};

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  // Blocks until `now() >= deadline` or `token` is cancelled. A cancelled
  // token wins over a deadline that has already passed.
  virtual WakeReason sleep_until(TimePoint deadline, const CancellationToken& token) const = 0;

  WakeReason sleep_for(Duration duration, const CancellationToken& token) const {
    return sleep_until(deadline_after(duration), token);
  }

  // now() + duration, saturating at the end of time (so "sleep forever" works).
  TimePoint deadline_after(Duration duration) const {
    TimePoint start = now();
    return duration >= TimePoint::max() - start ? TimePoint::max() : start + duration;
  }
};

// The real steady clock.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  WakeReason sleep_until(TimePoint deadline, const CancellationToken& token) const override;
};

// The process's system clock; stateless, so sharing it is safe.
const Clock& system_clock();

// A clock that moves only when told to. Sleepers block until `advance`
// moves the time to or past their deadline.
//
// `advance` walks through the pending deadlines in order: it sets the time
// to the earliest one, releases the sleepers due then, and waits until they
// have returned from `sleep_until` before going on to the next. So sleepers
// wake in deadline order, and when `advance` returns every sleeper that was
// due by the new time has woken (returned from `sleep_until`).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{});

  TimePoint now() const override;
  WakeReason sleep_until(TimePoint deadline, const CancellationToken& token) const override;

  void advance(Duration duration);
  // Moves the time to `time`; a time in the past leaves the clock as it is.
  void advance_to(TimePoint time);

  // The number of threads currently asleep on this clock.
  std::size_t sleeper_count() const;
  // Blocks (in real time, up to `timeout`) until at least `count` threads
  // are asleep on this clock; returns whether they are. Tests call it
  // before advancing, so a sleeper cannot miss the advance meant for it.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Sleeper {
    TimePoint deadline;
    bool due = false;  // released by `advance`
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  mutable std::list<Sleeper*> sleepers_;
};

}  // namespace velumi::sync
