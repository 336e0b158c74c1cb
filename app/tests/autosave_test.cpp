// The autosave task driven by a manual clock: quiet period, flush, close,
// failures and a full queue. Compactions are counted by a test compactor.

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "app/autosave/autosave.h"
#include "base/log/log.h"
#include "base/sync/clock.h"
#include "base/tests/sync_test_support.h"

namespace velumi::app::autosave {
namespace {
using namespace std::chrono_literals;
using Signal = AutosaveSignal;

// Runs the autosave loop on its own thread and steps it through signals and time. After a signal
// or an advance of the clock, settle() waits until the loop sleeps again, so that the counts read
// next do not depend on thread scheduling. The loop calls back into compact(), which notes the
// clock's time and blocks or fails as the test asked. The loop ends when the sender is dropped.
class AutosaveTest : public ::testing::Test {
 protected:
  AutosaveTest() {
    // Started in the constructor's body, when the members that the thread uses, such as mutex_ and
    // hold_, are already initialised.
    task_ = std::thread([this] { run(*channel_, [this] { return compact(); }, clock_); });
    settle();
  }
  ~AutosaveTest() override {
    sender_.reset();
    // A test that stops early may leave hold_ set; join() would then wait forever for a compaction
    // that cannot return.
    release();
    task_.join();
  }

  Result<void> compact() {
    std::unique_lock lock(mutex_);
    gate_open_.wait(lock, [&] { return !hold_; });
    // Recorded before the failure check, so compactions() counts failed attempts as well.
    times_.push_back(clock_.now());
    if (failures_left_ > 0) {
      --failures_left_;
      return fail("disk full");
    }
    return {};
  }

  // Waits until the task has taken every queued signal and sleeps again.
  void settle() {
    ASSERT_TRUE(queue_taken());
    // An empty queue shows that the signals were taken, not that they were acted on, hence this
    // second wait.
    ASSERT_TRUE(clock_.wait_for_sleepers(1, sync::testing::kPatience));
  }
  bool queue_taken() const {
    return sync::testing::eventually([&] { return channel_->size() == 0; });
  }
  void send(Signal signal) {
    ASSERT_TRUE(sender_->try_send(signal));
    settle();
  }
  std::size_t compactions() {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    gate_open_.notify_all();
  }

  sync::ManualClock clock_;
  std::shared_ptr<AutosaveChannel> channel_ = std::make_shared<AutosaveChannel>();
  // Optional so that a test can close the channel with reset() while channel_ stays readable for
  // queue_taken().
  std::optional<AutosaveSender> sender_{AutosaveSender(channel_)};
  std::mutex mutex_;
  std::condition_variable gate_open_;
  bool hold_ = false;
  int failures_left_ = 0;
  std::vector<sync::Clock::TimePoint> times_;
  std::thread task_;
};

TEST_F(AutosaveTest, TenChangesHundredMillisecondsApartGiveOneCompaction) {
  auto start = clock_.now();
  for (int i = 0; i < 10; ++i) {
    send(Signal::Changed);
    // No step after the tenth change, which therefore falls at 900 ms.
    if (i < 9) clock_.advance(100ms);
  }
  clock_.advance(499ms);
  settle();
  EXPECT_EQ(compactions(), 0u);
  clock_.advance(1ms);
  settle();
  ASSERT_EQ(compactions(), 1u);
  EXPECT_EQ(times_[0] - start, 900ms + 500ms);
  // Idle again: time alone compacts nothing.
  clock_.advance(10min);
  settle();
  EXPECT_EQ(compactions(), 1u);
}

TEST_F(AutosaveTest, ChangesEvery400MillisecondsPostponeCompaction) {
  for (int i = 0; i < 20; ++i) {
    send(Signal::Changed);
    // Each change comes before the 500 ms are over and starts them again, so 20 rounds pass 8 s
    // without a compaction.
    clock_.advance(400ms);
    settle();
  }
  EXPECT_EQ(compactions(), 0u);
  clock_.advance(100ms);
  settle();
  EXPECT_EQ(compactions(), 1u);
}

TEST_F(AutosaveTest, FlushCompactsAtOnceWhenIdleAndWhileWaiting) {
  send(Signal::Flush);
  EXPECT_EQ(compactions(), 1u);
  send(Signal::Changed);
  clock_.advance(100ms);
  send(Signal::Flush);
  EXPECT_EQ(compactions(), 2u);
  // Passes the 500 ms after the change: the flush has covered it, so no second compaction may
  // follow.
  clock_.advance(1s);
  settle();
  EXPECT_EQ(compactions(), 2u);
}

TEST_F(AutosaveTest, ClosingWhileWaitingCompactsOnceThenEnds) {
  send(Signal::Changed);
  sender_.reset();
  task_.join();
  // The destructor joins task_ and a thread cannot be joined twice, so an empty one takes its
  // place.
  task_ = std::thread([] {});
  EXPECT_EQ(compactions(), 1u);
}

TEST_F(AutosaveTest, ClosingWhileIdleEndsWithoutCompaction) {
  sender_.reset();
  task_.join();
  task_ = std::thread([] {});
  EXPECT_EQ(compactions(), 0u);
}

TEST_F(AutosaveTest, FailedCompactionIsLoggedAndRetriedWhileUnsaved) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);
  // Covers the flush and the first retry; the retry at 60 s succeeds.
  failures_left_ = 2;
  send(Signal::Flush);
  ASSERT_EQ(compactions(), 1u);
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::error);
  EXPECT_EQ(records[0].target, "velumi_app::autosave");
  EXPECT_EQ(records[0].message, "autosave: compact failed");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "err");
  EXPECT_EQ(records[0].fields[0].value, "disk full");

  clock_.advance(30s);
  settle();
  EXPECT_EQ(compactions(), 2u);
  EXPECT_TRUE(sink->contains(log::Level::error, "autosave: periodic compact failed"));
  clock_.advance(30s);
  settle();
  EXPECT_EQ(compactions(), 3u);  // succeeded: nothing is pending any more
  clock_.advance(5min);
  settle();
  EXPECT_EQ(compactions(), 3u);
  // The task still serves signals.
  send(Signal::Flush);
  EXPECT_EQ(compactions(), 4u);
}

TEST_F(AutosaveTest, SixtyFifthSignalIsDroppedAndTheQueueStillCompacts) {
  {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Not send(): its settle() would wait for a sleep that the held compaction prevents.
  ASSERT_TRUE(sender_->try_send(Signal::Flush));
  ASSERT_TRUE(queue_taken());  // taken: compaction held
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(sender_->try_send(Signal::Changed)) << i;
  EXPECT_FALSE(sender_->try_send(Signal::Changed));
  release();
  settle();
  EXPECT_EQ(compactions(), 1u);
  // The 64 queued changes share one quiet period and give one compaction.
  clock_.advance(500ms);
  settle();
  EXPECT_EQ(compactions(), 2u);
}

}  // namespace
}  // namespace velumi::app::autosave
