// A reservation with a deadline: it goes through once enough is given back
// before the deadline, and gives up, reserving nothing, at the deadline. One
// that fits goes ahead of a larger one waiting, room given back goes to the
// smallest waiting first, and room kept for small reservations is never
// taken by large ones.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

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

// Waits until exactly `count` reservations wait on `budget`.
void wait_for_waiting(const MemoryBudget& budget, std::uint32_t count) {
  for (auto until = Clock::now() + 60s; budget.waiting() != count && Clock::now() < until;) std::this_thread::yield();
  ASSERT_EQ(budget.waiting(), count);
}

// Waiters that hold what they were granted until `let_go` is called.
class Waiters {
 public:
  explicit Waiters(MemoryBudget& budget) : budget_(budget) {}
  ~Waiters() { let_go(); }
  void start(std::uint64_t bytes) {
    waiters_.push_back(std::async(std::launch::async, [this, bytes] {
      auto share = budget_.reserve_until(bytes, Clock::now() + 600s);
      if (!share) return false;
      ++granted_;
      go_.wait();
      return true;
    }));
  }
  std::uint32_t granted() const { return granted_; }
  void let_go() {
    if (!released_) released_ = (release_.set_value(), true);
  }
  // Whether every waiter was granted its reservation.
  bool all_granted() {
    let_go();
    bool all = true;
    for (auto& waiter : waiters_) all = waiter.get() && all;
    waiters_.clear();
    return all;
  }

 private:
  MemoryBudget& budget_;
  std::promise<void> release_;
  std::shared_future<void> go_ = release_.get_future().share();
  bool released_ = false;
  std::atomic<std::uint32_t> granted_{0};
  std::vector<std::future<bool>> waiters_;
};

// 100 bytes, the last 20 kept for reservations of at most 10: two holders
// of 40 fill the room of large ones.
constexpr MemoryBudget::SmallRoom kSmallRoom{20, 10};

TEST(MemoryBudget, RoomKeptForSmallReservationsIsNeverTakenByLargeOnes) {
  struct Row {
    const char* what;
    std::vector<std::uint64_t> held;
    std::uint64_t wanted;
    bool granted;
  };
  const Row rows[] = {
      {"large room full: a small one at once", {40, 40}, 10, true},
      {"large room full: small ones until the budget is full", {40, 40, 10, 10}, 1, false},
      {"large room full: a large one does not take the small room", {40, 40}, 11, false},
      {"a large one fits beside another in the large room", {40}, 40, true},
      {"a large one does not take the small room when it is free", {40}, 41, false},
      {"small ones held leave the large room whole", {10, 10}, 80, true},
      {"small ones may take the large room when it is free", {10, 10, 10, 10, 10, 10, 10, 10, 10}, 10, true},
      {"small ones may not pass the budget", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, 1, false},
      {"larger than the large room: alone, at once", {}, 90, true},
      {"larger than the large room: not beside a small one", {1}, 90, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MemoryBudget budget(100, kSmallRoom);
    std::vector<MemoryBudget::Share> held;
    for (std::uint64_t bytes : row.held) {
      auto share = budget.reserve_until(bytes, Clock::now());
      ASSERT_TRUE(share);
      held.push_back(std::move(*share));
    }
    auto share = budget.reserve_until(row.wanted, Clock::now());
    EXPECT_EQ(share.has_value(), row.granted);
    EXPECT_LE(budget.reserved(), budget.capacity());
    if (!row.held.empty()) {
      EXPECT_LE(budget.reserved_large(), budget.capacity() - kSmallRoom.bytes);
    }
  }
}

// Two holders fill the room of large ones and large ones wait: a small one
// is granted at once while they all wait, and when a holder gives back, the
// large room goes to large waiters and the small room stays free.
TEST(MemoryBudget, LargeWaitersNeverTakeTheSmallRoom) {
  MemoryBudget budget(100, kSmallRoom);
  std::optional<MemoryBudget::Share> first = budget.reserve_until(40, Clock::now());
  std::optional<MemoryBudget::Share> second = budget.reserve_until(40, Clock::now());
  ASSERT_TRUE(first && second);
  constexpr std::uint32_t kLarge = 6;
  Waiters large(budget);
  for (std::uint32_t i = 0; i < kLarge; ++i) large.start(15);
  wait_for_waiting(budget, kLarge);
  {
    auto small = budget.reserve_until(10, Clock::now());
    auto other = budget.reserve_until(10, Clock::now());
    EXPECT_TRUE(small && other);
    EXPECT_EQ(budget.waiting(), kLarge);
    EXPECT_EQ(budget.reserved(), 100u);
  }
  // 40 given back: two of the large waiters take 30 of it, and the 10 left
  // beside the small room's 20 is no place for a third.
  first.reset();
  for (auto until = Clock::now() + 60s; large.granted() < 2 && Clock::now() < until;) std::this_thread::yield();
  EXPECT_EQ(large.granted(), 2u);
  EXPECT_EQ(budget.waiting(), kLarge - 2);
  EXPECT_EQ(budget.reserved_large(), 70u);
  EXPECT_TRUE(budget.reserve_until(10, Clock::now()));
  second.reset();
  EXPECT_TRUE(large.all_granted());
  EXPECT_EQ(budget.reserved(), 0u);
}

// Room given back goes to the smallest reservation waiting, ahead of larger
// ones that waited longer and of one that arrives while it waits.
TEST(MemoryBudget, RoomGivenBackGoesToTheSmallestWaitingFirst) {
  MemoryBudget budget(80);
  std::optional<MemoryBudget::Share> first = budget.reserve_until(40, Clock::now());
  std::optional<MemoryBudget::Share> second = budget.reserve_until(40, Clock::now());
  ASSERT_TRUE(first && second);
  constexpr std::uint32_t kLarger = 8;
  Waiters larger(budget), smaller(budget);
  for (std::uint32_t i = 0; i < kLarger; ++i) larger.start(40);
  wait_for_waiting(budget, kLarger);
  smaller.start(30);
  wait_for_waiting(budget, kLarger + 1);
  // Whichever the wake-ups, a 40 that arrives before the 30 has taken its
  // room does not get it either.
  first.reset();
  EXPECT_FALSE(budget.reserve_until(40, Clock::now()));
  for (auto until = Clock::now() + 60s; smaller.granted() < 1 && Clock::now() < until;) std::this_thread::yield();
  EXPECT_EQ(smaller.granted(), 1u);
  EXPECT_EQ(larger.granted(), 0u);
  EXPECT_EQ(budget.reserved(), 70u);  // the 30, beside the 40 still held
  second.reset();
  larger.let_go();
  EXPECT_TRUE(smaller.all_granted());
  EXPECT_TRUE(larger.all_granted());
}

}  // namespace
}  // namespace velumi::sync
