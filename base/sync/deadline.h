#pragma once
// Turning a timeout into a steady-clock deadline without overflow, so that
// "wait for hours::max()" means "wait forever" instead of a deadline in the past.

#include <chrono>

namespace velumi::sync {

template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout) {
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  auto now = Clock::now();
  if (Seconds(timeout) >= Seconds(Clock::time_point::max() - now)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace velumi::sync
