#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/sync/broadcast.h"
#include "base/tests/sync_test_support.h"

namespace velumi::sync {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, SlowSubscriberLearnsExactlyHowManyItMissed) {
  struct Row {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag reported
  } rows[] = {
      {4, 10, 6}, {4, 4, 0}, {4, 5, 1}, {1, 3, 2}, {256, 300, 44}, {256, 256, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "capacity " << row.capacity << ", sent " << row.sent);
    Broadcast<int> channel(row.capacity);
    auto slow = channel.subscribe();
    for (int i = 0; i < row.sent; ++i) EXPECT_EQ(channel.send(i), std::uint64_t(i));

    if (row.missed > 0) { EXPECT_EQ(slow.try_recv(), Polled<int>(Lagged{row.missed})); }
    // Then the oldest message kept, onwards to the last.
    for (int i = int(row.missed); i < row.sent; ++i) ASSERT_EQ(slow.recv(), Received<int>(i));
    EXPECT_EQ(slow.try_recv(), Polled<int>(Empty{}));
    channel.close();
    EXPECT_EQ(slow.recv(), Received<int>(Closed{}));
  }
}

TEST(Broadcast, EachSubscriberGetsWhatWasSentAfterItSubscribed) {
  Broadcast<std::string> channel(8);
  auto early = channel.subscribe();
  channel.send("a");
  auto late = channel.subscribe();
  channel.send("b");
  auto copy = late;  // an independent cursor at the same place
  channel.send("c");

  for (auto* sub : {&early}) EXPECT_EQ(sub->recv(), Received<std::string>("a"));
  for (auto* sub : {&early, &late, &copy}) {
    EXPECT_EQ(sub->recv(), Received<std::string>("b"));
    EXPECT_EQ(sub->recv(), Received<std::string>("c"));
    EXPECT_EQ(sub->recv_for(1ms), Polled<std::string>(Empty{}));
  }
}

TEST(Broadcast, ClosingDeliversWhatIsKeptThenClosed) {
  auto channel = std::make_unique<Broadcast<int>>(2);
  auto sub = channel->subscribe();
  channel->send(1);
  channel->send(2);
  channel->send(3);
  channel.reset();  // destroying the sender closes the channel
  EXPECT_EQ(sub.recv(), Received<int>(Lagged{1}));
  EXPECT_EQ(sub.recv(), Received<int>(2));
  EXPECT_EQ(sub.recv(), Received<int>(3));
  EXPECT_EQ(sub.recv(), Received<int>(Closed{}));
  EXPECT_EQ(sub.try_recv(), Polled<int>(Closed{}));
  EXPECT_EQ(sub.recv_for(1h), Polled<int>(Closed{}));
}

TEST(Broadcast, SubscribeFromResumesAfterTheLastMessageSeen) {
  Broadcast<int> channel(4);
  for (int i = 0; i < 6; ++i) channel.send(i * 10);  // 0..3 kept: numbers 2..5

  auto resumed = channel.subscribe_from(4);
  EXPECT_EQ(resumed.recv(), Received<int>(40));
  EXPECT_EQ(resumed.recv(), Received<int>(50));

  auto too_old = channel.subscribe_from(0);
  EXPECT_EQ(too_old.recv(), Received<int>(Lagged{2}));
  EXPECT_EQ(too_old.recv(), Received<int>(20));

  auto ahead = channel.subscribe_from(7);  // waits for message 7, skipping 6
  channel.send(60);
  EXPECT_EQ(ahead.try_recv(), Polled<int>(Empty{}));
  channel.send(70);
  EXPECT_EQ(ahead.recv(), Received<int>(70));
  EXPECT_EQ(ahead.next_number(), 8u);
  EXPECT_EQ(channel.next_number(), 8u);
}

TEST(Broadcast, CloseWakesBlockedSubscribers) {
  Broadcast<int> channel(4);
  std::vector<Received<int>> got(3, Received<int>(0));
  std::vector<std::thread> threads;
  testing::Arrivals subscribed;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i, sub = channel.subscribe()]() mutable {
      subscribed.arrive();
      got[i] = sub.recv();
    });
  ASSERT_TRUE(subscribed.wait_for(3));
  channel.close();
  for (auto& t : threads) t.join();
  for (const auto& r : got) EXPECT_EQ(r, Received<int>(Closed{}));
}

TEST(Broadcast, CancellingTheTokenEndsABlockedReceive) {
  Broadcast<int> channel(4);
  auto sub = channel.subscribe();
  CancellationToken token;
  testing::Arrivals started;
  Polled<int> got = 0;
  std::thread receiver([&] {
    started.arrive();
    got = sub.recv(token);
  });
  ASSERT_TRUE(started.wait_for(1));
  token.cancel();
  receiver.join();
  EXPECT_EQ(got, Polled<int>(Empty{}));
  channel.send(9);
  EXPECT_EQ(sub.recv(CancellationToken()), Polled<int>(9));
}

// Under concurrent sending, each subscriber's view accounts for every
// message: the values it receives plus the counts it is told it missed
// add up to all that was sent, in order, with no gap left unexplained.
TEST(Broadcast, ConcurrentSubscribersAccountForEveryMessage) {
  constexpr int kMessages = 2000, kSubscribers = 3;
  Broadcast<int> channel(16);
  std::vector<std::thread> threads;
  std::vector<int> accounted(kSubscribers, 0);
  for (int s = 0; s < kSubscribers; ++s)
    threads.emplace_back([&, s, sub = channel.subscribe()]() mutable {
      int expected = 0;
      for (;;) {
        auto r = sub.recv();
        if (auto* v = std::get_if<int>(&r)) {
          ASSERT_EQ(*v, expected);
          ++expected;
        } else if (auto* lag = std::get_if<Lagged>(&r)) {
          ASSERT_GT(lag->missed, 0u);
          expected += int(lag->missed);
        } else {
          break;
        }
      }
      accounted[s] = expected;
    });
  for (int i = 0; i < kMessages; ++i) channel.send(i);
  channel.close();
  for (auto& t : threads) t.join();
  for (int n : accounted) EXPECT_EQ(n, kMessages);
}

}  // namespace
}  // namespace velumi::sync
