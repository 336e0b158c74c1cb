#include "base/sync/clock.h"

#include <algorithm>

namespace velumi::sync {

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

WakeReason SystemClock::sleep_until(TimePoint deadline, const CancellationToken& token) const {
  return token.wait_until(deadline) ? WakeReason::cancelled : WakeReason::deadline;
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WakeReason ManualClock::sleep_until(TimePoint deadline, const CancellationToken& token) const {
  // Registered before taking the clock's mutex: on a cancelled token the
  // callback runs at once and takes that mutex itself. It is unregistered
  // (at the end of this function) only after the mutex is released again.
  auto registration = token.on_cancel([this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });

  std::unique_lock lock(mutex_);
  if (token.is_cancelled()) return WakeReason::cancelled;
  if (now_ >= deadline) return WakeReason::deadline;

  Sleeper self{deadline};
  auto entry = sleepers_.insert(sleepers_.end(), &self);
  changed_.notify_all();  // for wait_for_sleepers
  changed_.wait(lock, [&] { return self.due || token.is_cancelled(); });
  sleepers_.erase(entry);
  changed_.notify_all();  // for advance, waiting for the due sleepers to leave
  return self.due ? WakeReason::deadline : WakeReason::cancelled;
}

void ManualClock::advance(Duration duration) {
  TimePoint target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + duration;
  }
  advance_to(target);
}

void ManualClock::advance_to(TimePoint time) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto next = std::min_element(sleepers_.begin(), sleepers_.end(),
                                 [](const Sleeper* a, const Sleeper* b) { return a->deadline < b->deadline; });
    if (next == sleepers_.end() || (*next)->deadline > time) break;
    now_ = std::max(now_, (*next)->deadline);
    for (Sleeper* s : sleepers_)
      if (s->deadline <= now_) s->due = true;
    changed_.notify_all();
    changed_.wait(lock, [&] {
      return std::none_of(sleepers_.begin(), sleepers_.end(), [](const Sleeper* s) { return s->due; });
    });
  }
  now_ = std::max(now_, time);
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_.size() >= count; });
}

}  // namespace velumi::sync
