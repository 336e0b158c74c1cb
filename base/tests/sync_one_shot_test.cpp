/*
 * Checks a channel that carries a single value from one sender to one receiver. The tests make
 * pairs with channel() and drive one half to an end: a value sent, a half dropped or a wait
 * cancelled. A receiving thread reports to Arrivals just before it calls recv(), which shows that
 * it is about to wait, not that it already does, so the expected results must hold in either
 * order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "base/sync/one_shot.h"
#include "base/tests/sync_test_support.h"

namespace velumi::sync {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversOneValueAcrossThreads) {
  auto [reply, answer] = OneShot<std::unique_ptr<int>>::channel();
  EXPECT_EQ(answer.try_recv().error(), RecvError::empty);
  EXPECT_EQ(answer.recv_for(1ms).error(), RecvError::timeout);
  std::thread replier([reply = std::move(reply)]() mutable { ASSERT_TRUE(reply.send(std::make_unique<int>(42))); });
  auto value = answer.recv();
  replier.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(**value, 42);
  // The value is handed over once.
  EXPECT_EQ(answer.recv(), std::nullopt);
}

TEST(OneShot, ReceiverLearnsTheSenderWentAwayUnanswered) {
  auto [reply, answer] = OneShot<int>::channel();
  testing::Arrivals waiting;
  // Starts as a value, so that the empty result checked below can only come from recv().
  std::optional<int> got = 0;
  std::thread receiver([&, answer = std::move(answer)]() mutable {
    waiting.arrive();
    got = answer.recv();
  });
  ASSERT_TRUE(waiting.wait_for(1));
  { auto dropped = std::move(reply); }
  receiver.join();
  EXPECT_EQ(got, std::nullopt);

  auto [reply2, answer2] = OneShot<int>::channel();
  { auto dropped = std::move(reply2); }
  EXPECT_EQ(answer2.try_recv().error(), RecvError::closed);
  // The hour is never waited out: a closed channel has to answer at once.
  EXPECT_EQ(answer2.recv_for(1h).error(), RecvError::closed);
}

TEST(OneShot, CancellingTheTokenEndsTheWait) {
  auto [reply, answer] = OneShot<int>::channel();
  CancellationToken token;
  testing::Arrivals started;
  std::expected<int, RecvError> got = 0;
  std::thread receiver([&] {
    started.arrive();
    got = answer.recv(token);
  });
  ASSERT_TRUE(started.wait_for(1));
  token.cancel();
  receiver.join();
  EXPECT_EQ(got, std::unexpected(RecvError::cancelled));
  // The reply can still come and be received.
  EXPECT_TRUE(reply.send(3));
  EXPECT_EQ(answer.recv(CancellationToken()), 3);
}

TEST(OneShot, SenderGetsItsValueBackWhenNobodyWaits) {
  auto [reply, answer] = OneShot<int>::channel();
  EXPECT_FALSE(reply.is_closed());
  { auto dropped = std::move(answer); }
  EXPECT_TRUE(reply.is_closed());
  // The refused value comes back as the error, so the sender still has it.
  EXPECT_EQ(reply.send(5), std::unexpected(5));

  auto [once, answer2] = OneShot<int>::channel();
  EXPECT_TRUE(once.send(1));
  EXPECT_EQ(once.send(2), std::unexpected(2));  // spent
  EXPECT_EQ(answer2.try_recv(), 1);
}

}  // namespace
}  // namespace velumi::sync
