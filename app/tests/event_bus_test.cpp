// The event bus: numbering, bounded history, replay, live delivery and lag.

#include <gtest/gtest.h>

#include "app/events/app_services.h"
#include "app/events/event_bus.h"

namespace velumi::app {
namespace {

// The number becomes the job's id, so comparing a received event with `job(n)` shows that number n
// still carries the event published under it.
AppEvent job(int n) { return events::JobStarted{std::to_string(n), "pipeline"}; }

std::vector<std::uint64_t> numbers(const std::vector<BusItem>& items) {
  std::vector<std::uint64_t> out;
  for (const auto& item : items) out.push_back(item.first);
  return out;
}

TEST(EventBus, NumbersHistoryAndReplay) {
  auto bus = EventBus::create(256);
  // Numbering starts at 0, so "nothing published yet" needs a value of its own.
  EXPECT_EQ(bus->latest_seq(), std::nullopt);
  EXPECT_TRUE(bus->replay_since(0).empty());

  EXPECT_EQ(bus->publish(job(0)), 0u);
  EXPECT_EQ(bus->latest_seq(), 0u);
  // Replay begins strictly after the given number, so event 0 cannot be had by asking for 0.
  EXPECT_TRUE(bus->replay_since(0).empty());

  for (int i = 1; i < 300; ++i) EXPECT_EQ(bus->publish(job(i)), static_cast<std::uint64_t>(i));
  auto all = bus->replay_since(0);
  // Of the 300 events 0 to 299 the last 256 are held: 300 - 256 = 44 is the oldest.
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(all.front().first, 44u);
  EXPECT_EQ(all.back().first, 299u);
  EXPECT_EQ(all.front().second, job(44));
  // A client that last saw 10 learns from the first number that 11..43 are lost.
  EXPECT_EQ(bus->replay_since(10).front().first, 44u);
  EXPECT_EQ(numbers(bus->replay_since(297)), (std::vector<std::uint64_t>{298, 299}));
  EXPECT_TRUE(bus->replay_since(299).empty());
  EXPECT_EQ(bus->latest_seq(), 299u);
}

TEST(EventBus, SubscribersSeeOnlyLaterEventsAndAreToldOfLosses) {
  auto bus = EventBus::create(256);
  for (int i = 0; i <= 5; ++i) bus->publish(job(i));
  auto live = bus->subscribe();
  auto slow = bus->subscribe();
  bus->publish(job(6));
  auto first = live.try_recv();
  ASSERT_TRUE(std::holds_alternative<BusItem>(first));
  EXPECT_EQ(std::get<BusItem>(first).first, 6u);
  EXPECT_EQ(std::get<BusItem>(first).second, job(6));

  // Publishes 7 to 306. The channel then holds 51 to 306, while `slow` has yet to read 6.
  for (int i = 7; i < 7 + 300; ++i) bus->publish(job(i));
  // The slow one missed 6..50 (45 events) and goes on with the oldest held.
  auto lag = slow.try_recv();
  // The loss arrives as a result of its own and uses up no event; the next call returns 51.
  ASSERT_TRUE(std::holds_alternative<sync::Lagged>(lag));
  EXPECT_EQ(std::get<sync::Lagged>(lag).missed, 45u);
  auto next = slow.try_recv();
  ASSERT_TRUE(std::holds_alternative<BusItem>(next));
  EXPECT_EQ(std::get<BusItem>(next).first, 51u);

  // Resuming after a known number replays from the live channel.
  auto resumed = bus->subscribe_from(300);
  // The argument is the first number wanted, so 300 itself arrives, whereas `replay_since(300)`
  // would start at 301.
  EXPECT_EQ(std::get<BusItem>(resumed.try_recv()).first, 300u);
}

TEST(EventBus, ConcurrentPublishersKeepNumbersUniqueAndHistoryOrdered) {
  auto bus = EventBus::create(256);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) bus->publish(job(i));
    });
  for (auto& t : threads) t.join();
  auto history = numbers(bus->replay_since(0));
  ASSERT_EQ(history.size(), 256u);
  // Four threads with 500 events each use the numbers 0 to 1999, and 2000 - 256 = 1744. A
  // duplicate, a gap or a swapped pair breaks the run.
  for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i], 1744 + i);
}

TEST(EventBus, ServicesAndZeroCapacity) {
  AppServices services = AppServices::create();
  EXPECT_EQ(services.bus->capacity(), 256u);
  EXPECT_EQ(services.jobs->size(), 0u);
  EXPECT_EQ(services.downloads->size(), 0u);
  // A capacity of zero ends the process instead of returning an error, so the check runs in a
  // child process.
  EXPECT_DEATH(EventBus::create(0), "EventBus capacity must be > 0");
}

}  // namespace
}  // namespace velumi::app
