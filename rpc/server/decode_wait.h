#pragma once
// How long one request may still wait for room to decode, over all its
// waits together. A request waits in several places (for a worker of the
// import pool, for memory in the decode budget) and with several files at
// once; the time counts while at least one of its files waits, so the
// request as a whole never waits longer than the budget's wait, however its
// waits are split.
//
//   DecodeWait wait(budget.wait());
//   wait.begin(now);                      // a file starts waiting
//   auto share = budget.reserve_until(bytes, wait.deadline(now));
//   wait.end(steady_clock::now());        // and stops
//
// Time points are passed in, so that the arithmetic can be checked with
// made-up clocks; all members may be called from any thread.

#include <chrono>
#include <cstddef>
#include <mutex>

namespace velumi::rpc {

class DecodeWait {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DecodeWait(Clock::duration allowance) : left_(allowance) {}
  DecodeWait(const DecodeWait&) = delete;
  DecodeWait& operator=(const DecodeWait&) = delete;

  // One more of the request's files waits from `now`.
  void begin(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (waiting_++ == 0) since_ = now;
  }
  // One of them stopped waiting at `now`.
  void end(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (waiting_ == 0) return;
    if (--waiting_ == 0) left_ -= std::min(left_, now - since_);
  }
  // When the allowance is spent if the request waits on from `now`.
  Clock::time_point deadline(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return (waiting_ ? since_ : now) + left_;
  }
  bool spent(Clock::time_point now) const { return deadline(now) <= now; }

 private:
  mutable std::mutex mutex_;
  Clock::duration left_;
  std::size_t waiting_ = 0;
  Clock::time_point since_{};
};

}  // namespace velumi::rpc
