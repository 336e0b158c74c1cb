#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/channel.h"
#include "base/tests/sync_test_support.h"

namespace velumi::sync {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(Channel, QueuesInOrderRefusesWhenFullAndDrainsAfterClose) {
  Channel<std::string> channel(2);
  EXPECT_TRUE(channel.try_send("a"));
  EXPECT_TRUE(channel.send("b"));

  auto refused = channel.try_send("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, SendError::full);
  EXPECT_EQ(refused.error().value, "c");  // handed back

  EXPECT_EQ(channel.recv(), "a");
  channel.close();
  refused = channel.try_send("d");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, SendError::closed);
  EXPECT_EQ(refused.error().value, "d");
  EXPECT_EQ(channel.send("e").error().reason, SendError::closed);

  // What was queued before the close is still delivered, then the end.
  EXPECT_EQ(channel.try_recv(), "b");
  EXPECT_EQ(channel.try_recv(), std::unexpected(RecvError::closed));
  EXPECT_EQ(channel.recv(), std::nullopt);
  EXPECT_EQ(channel.recv_for(1h), std::unexpected(RecvError::closed));
}

TEST(Channel, TryRecvAndTimedRecvOnAnOpenChannel) {
  Channel<int> channel(1);
  EXPECT_EQ(channel.try_recv(), std::unexpected(RecvError::empty));
  EXPECT_EQ(channel.recv_for(1ms), std::unexpected(RecvError::timeout));
  EXPECT_EQ(channel.recv_until(std::chrono::steady_clock::now() - 1s), std::unexpected(RecvError::timeout));
  ASSERT_TRUE(channel.send(7));
  EXPECT_EQ(channel.recv_for(1h), 7);
  EXPECT_EQ(Channel<int>(0).capacity(), 1u);
}

TEST(Channel, CloseWakesEveryBlockedSenderAndReceiver) {
  constexpr int kThreads = 4;
  Channel<int> full(1);
  ASSERT_TRUE(full.send(-1));
  Channel<int> empty(1);

  std::vector<std::expected<void, Rejected<int>>> sent(kThreads);
  std::vector<std::optional<int>> received(kThreads, 0);
  std::vector<std::expected<int, RecvError>> timed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { sent[i] = full.send(i); });
    threads.emplace_back([&, i] { received[i] = empty.recv(); });
    threads.emplace_back([&, i] { timed[i] = empty.recv_for(1h); });
  }
  ASSERT_TRUE(eventually([&] { return full.waiting_senders() == kThreads; }));
  ASSERT_TRUE(eventually([&] { return empty.waiting_receivers() == 2 * kThreads; }));

  full.close();
  empty.close();
  for (auto& t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(sent[i]);
    EXPECT_EQ(sent[i].error().reason, SendError::closed);
    EXPECT_EQ(sent[i].error().value, i);
    EXPECT_EQ(received[i], std::nullopt);
    EXPECT_EQ(timed[i], std::unexpected(RecvError::closed));
  }
  EXPECT_EQ(full.recv(), -1);
}

// Every value sent by several producers through a small channel reaches
// exactly one of several consumers, and each consumer sees any one
// producer's values in the order they were sent.
TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 500;
  Channel<int> channel(8);
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers, producers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&, c] {
      while (auto v = channel.recv()) got[c].push_back(*v);
    });
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(channel.send(p * kPerProducer + i));
    });
  for (auto& t : producers) t.join();
  channel.close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (const auto& values : got) {
    std::vector<int> last(kProducers, -1);
    for (int v : values) {
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
    all.insert(all.end(), values.begin(), values.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

TEST(Channel, CancellingTheTokenEndsABlockedReceiveAndTakesNothing) {
  Channel<int> channel(2);
  CancellationToken token;
  std::expected<int, RecvError> got = 0, forever = 0;
  std::thread receiver([&] { got = channel.recv(token); });
  // A timeout of hours::max() waits for real instead of overflowing into the past.
  std::thread patient([&] { forever = channel.recv_for(std::chrono::hours::max()); });
  ASSERT_TRUE(eventually([&] { return channel.waiting_receivers() == 2; }));
  token.cancel();
  receiver.join();
  EXPECT_EQ(got, std::unexpected(RecvError::cancelled));

  ASSERT_TRUE(channel.send(1));
  patient.join();
  EXPECT_EQ(forever, 1);
  ASSERT_TRUE(channel.send(2));
  EXPECT_EQ(channel.recv(token), std::unexpected(RecvError::cancelled));  // cancelled wins
  EXPECT_EQ(channel.recv(CancellationToken()), 2);                          // still there
  channel.close();
  EXPECT_EQ(channel.recv(CancellationToken()), std::unexpected(RecvError::closed));
}

TEST(Channel, CarriesMoveOnlyValues) {
  Channel<std::unique_ptr<int>> channel(1);
  ASSERT_TRUE(channel.send(std::make_unique<int>(3)));
  auto refused = channel.try_send(std::make_unique<int>(4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().value, 4);
  EXPECT_EQ(**channel.recv(), 3);
}

}  // namespace
}  // namespace velumi::sync
