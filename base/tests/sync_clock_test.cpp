#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/sync/clock.h"
#include "base/sync/timer.h"
#include "base/tests/sync_test_support.h"

namespace velumi::sync {
namespace {

using namespace std::chrono_literals;

// Sleepers started in shuffled order wake as time passes their deadlines,
// earliest first, and none before its time.
TEST(ManualClock, SleepersWakeInDeadlineOrderAsTimeAdvances) {
  ManualClock clock;
  const auto start = clock.now();
  const std::vector<Clock::Duration> deadlines = {30ms, 10ms, 40ms, 20ms, 20ms};

  std::mutex mutex;
  std::vector<Clock::Duration> woken;
  testing::Arrivals arrivals;
  std::vector<std::thread> sleepers;
  CancellationToken token;
  for (auto d : deadlines)
    sleepers.emplace_back([&, d] {
      EXPECT_EQ(clock.sleep_until(start + d, token), WakeReason::deadline);
      EXPECT_GE(clock.now(), start + d);
      {
        std::lock_guard lock(mutex);
        woken.push_back(d);
      }
      arrivals.arrive();
    });
  ASSERT_TRUE(clock.wait_for_sleepers(deadlines.size(), testing::kPatience));

  struct Step {
    Clock::Duration advance;
    std::vector<Clock::Duration> woken;  // by the end of the step
  } steps[] = {
      {5ms, {}},
      {5ms, {10ms}},
      {15ms, {10ms, 20ms, 20ms}},
      {5ms, {10ms, 20ms, 20ms, 30ms}},
      {1h, {10ms, 20ms, 20ms, 30ms, 40ms}},
  };
  for (const auto& step : steps) {
    clock.advance(step.advance);
    ASSERT_TRUE(arrivals.wait_for(step.woken.size()));
    std::lock_guard lock(mutex);
    EXPECT_EQ(woken, step.woken) << "at " << (clock.now() - start) / 1ms << " ms";
  }
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(clock.now(), start + 1h + 30ms);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, CancellationWakesASleeperWithoutMovingTime) {
  ManualClock clock;
  CancellationToken token;
  WakeReason reason = WakeReason::deadline;
  std::thread sleeper([&] { reason = clock.sleep_for(1h, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, testing::kPatience));
  token.cancel();
  sleeper.join();
  EXPECT_EQ(reason, WakeReason::cancelled);
  EXPECT_EQ(clock.now(), Clock::TimePoint{});
  EXPECT_EQ(clock.sleeper_count(), 0u);

  // Neither a cancelled token nor a passed deadline blocks at all; the
  // token wins when both hold.
  EXPECT_EQ(clock.sleep_until(clock.now(), token), WakeReason::cancelled);
  EXPECT_EQ(clock.sleep_until(clock.now(), CancellationToken()), WakeReason::deadline);
  EXPECT_EQ(clock.sleep_for(-1s, CancellationToken()), WakeReason::deadline);
}

TEST(ManualClock, AdvanceReturnsOnlyOnceTheDueSleepersHaveWoken) {
  ManualClock clock;
  CancellationToken token;
  std::atomic<int> woke = 0;
  std::vector<std::thread> sleepers;
  for (int i = 1; i <= 3; ++i)
    sleepers.emplace_back([&, i] {
      clock.sleep_for(i * 1s, token);
      ++woke;
    });
  ASSERT_TRUE(clock.wait_for_sleepers(3, testing::kPatience));
  clock.advance(2s);
  EXPECT_EQ(clock.sleeper_count(), 1u);  // deterministic: advance waited
  clock.advance_to(clock.now() - 1s);    // the past: nothing happens
  EXPECT_EQ(clock.sleeper_count(), 1u);
  clock.advance(1s);
  EXPECT_EQ(clock.sleeper_count(), 0u);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woke, 3);
}

TEST(Timer, MeasuresItsDeadlineOnTheGivenClock) {
  ManualClock clock;
  Timer timer(clock, 10s);
  EXPECT_FALSE(timer.expired());
  EXPECT_EQ(timer.remaining(), 10s);
  clock.advance(4s);
  EXPECT_EQ(timer.remaining(), 6s);

  WakeReason reason = WakeReason::cancelled;
  std::thread waiter([&] { reason = timer.wait(CancellationToken()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, testing::kPatience));
  clock.advance(6s);
  waiter.join();
  EXPECT_EQ(reason, WakeReason::deadline);
  EXPECT_TRUE(timer.expired());
  EXPECT_EQ(timer.remaining(), 0s);

  timer.reset(1s);
  EXPECT_EQ(timer.deadline(), clock.now() + 1s);
  EXPECT_EQ(Timer(clock, Clock::Duration::max()).deadline(), Clock::TimePoint::max());
}

}  // namespace
}  // namespace velumi::sync
