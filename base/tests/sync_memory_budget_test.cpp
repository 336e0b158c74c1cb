// A reservation with a deadline: it goes through once enough is given back
// before the deadline, and gives up, reserving nothing, at the deadline. The
// budget takes no turns: one that fits goes ahead of a larger one waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/sync/memory_budget.h"

namespace velumi::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MemoryBudget, AReservationWithADeadlineWaitsForRoomOrGivesUp) {
  MemoryBudget budget(100);
  std::optional<MemoryBudget::Share> held = budget.reserve_until(80, Clock::now());
  ASSERT_TRUE(held);  // room at once: no wait
  EXPECT_FALSE(budget.reserve_until(30, Clock::now() + 20ms));
  EXPECT_EQ(budget.reserved(), 80u);

  // Given back while it waits: it goes through.
  auto waiting = std::async(std::launch::async, [&] {
    auto share = budget.reserve_until(30, Clock::now() + 60s);
    return share ? budget.reserved() : 0;
  });
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  held.reset();
  EXPECT_EQ(waiting.get(), 30u);
  EXPECT_EQ(budget.reserved(), 0u);

  // Larger than the whole budget: alone, at once.
  EXPECT_TRUE(budget.reserve_until(500, Clock::now()));
}

TEST(MemoryBudget, AReservationThatFitsGoesAheadOfALargerOneWaiting) {
  MemoryBudget budget(100);
  std::optional<MemoryBudget::Share> held = budget.reserve_until(80, Clock::now());
  ASSERT_TRUE(held);
  auto large = std::async(std::launch::async, [&] { return budget.reserve_until(50, Clock::now() + 600s).has_value(); });
  for (auto until = Clock::now() + 60s; budget.waiting() == 0 && Clock::now() < until;) std::this_thread::yield();
  ASSERT_EQ(budget.waiting(), 1u);
  {
    auto small = budget.reserve_until(10, Clock::now());
    EXPECT_TRUE(small);
    EXPECT_EQ(budget.waiting(), 1u);  // the large one still waits for its room
  }
  held.reset();
  EXPECT_TRUE(large.get());
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace velumi::sync
