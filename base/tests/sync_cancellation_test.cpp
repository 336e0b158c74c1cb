#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync/cancellation_token.h"
#include "base/sync/clock.h"
#include "base/sync/timer.h"
#include "base/tests/sync_test_support.h"

namespace velumi::sync {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CancellingAParentCancelsItsWholeTreeAndNothingAbove) {
  CancellationToken root;
  auto job = root.child();
  auto step = job.child();
  auto sibling = root.child();
  auto copy = step;

  step.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_FALSE(job.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  auto other_step = job.child();
  job.cancel();
  EXPECT_TRUE(other_step.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  root.cancel();
  root.cancel();  // idempotent
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
}

TEST(CancellationToken, ChildStaysLinkedAfterItsParentHandleIsGone) {
  CancellationToken child;
  CancellationToken root;
  {
    auto middle = root.child();
    child = middle.child();
  }
  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceAndNotAfterUnregistering) {
  CancellationToken token;
  int kept = 0, dropped = 0;
  auto registration = token.on_cancel([&] { ++kept; });
  { auto gone = token.on_cancel([&] { ++dropped; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto at_once = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, CancelWakesEveryWaiter) {
  CancellationToken token;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] {
    token.wait();
    ++woken;
  });
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&, child = token.child()] {
    if (child.wait_for(1h)) ++woken;
  });
  token.cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 8);
  EXPECT_FALSE(CancellationToken().wait_for(1ms));
  EXPECT_FALSE(CancellationToken().wait_until(std::chrono::steady_clock::now() - 1s));
}

// The point of the token: an hour's sleep on the real clock ends as soon as
// the token is cancelled.
TEST(CancellationToken, InterruptsAnHourLongSleepAtOnce) {
  CancellationToken token;
  testing::Arrivals started;
  WakeReason reason = WakeReason::deadline;
  auto begin = std::chrono::steady_clock::now();
  std::thread sleeper([&, task_token = token.child()] {
    started.arrive();
    reason = sleep_for(1h, task_token);
  });
  ASSERT_TRUE(started.wait_for(1));
  token.cancel();
  sleeper.join();
  EXPECT_EQ(reason, WakeReason::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1min);

  // Forever, with an already-cancelled token, returns at once too.
  EXPECT_EQ(system_clock().sleep_for(Clock::Duration::max(), token), WakeReason::cancelled);
  EXPECT_EQ(Timer(system_clock(), 1h).wait(token), WakeReason::cancelled);
  EXPECT_EQ(sleep_for(1ms, CancellationToken()), WakeReason::deadline);
}

}  // namespace
}  // namespace velumi::sync
