#pragma once
// Memory that several workers share: each reserves what its work may cost
// before it starts and gives it back when done; a reservation that does not
// fit waits until enough has been given back. One larger than the whole
// budget still goes through, alone: large work is never refused, only kept
// from running beside other work. So work that would add up takes turns.
//
// Room given back goes to the smallest reservation waiting first: one
// arriving, or waiting, does not take room while a smaller one waits, and a
// smaller one that fits goes ahead of larger ones waiting. A budget may also
// keep room for small work: reservations above `SmallRoom::largest` hold
// together at most the budget less `SmallRoom::bytes`, so small work finds
// that much room however much large work holds or waits, and the whole still
// stays within the budget.
//
//   sync::MemoryBudget budget(std::uint64_t{1} << 30);
//   auto share = budget.reserve(bytes, cancel);           // waits while the budget is taken
//   auto share = budget.reserve_until(bytes, deadline);   // or gives up at `deadline`
//   if (!share) … cancelled or timed out …
//   … the work runs; the share goes back when `share` is destroyed …

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace velumi::sync {

class MemoryBudget {
 public:
  // Room that only reservations of at most `largest` bytes may take. With
  // none kept, every reservation counts as small.
  struct SmallRoom {
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
  };

  explicit MemoryBudget(std::uint64_t bytes) : MemoryBudget(bytes, SmallRoom{}) {}
  // `small.bytes` counts within `bytes`, not on top of it.
  MemoryBudget(std::uint64_t bytes, SmallRoom small);

  // A reservation, given back when it is destroyed; it must not outlive
  // its budget.
  class Share {
   public:
    Share(Share&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Share& operator=(Share&&) = delete;
    ~Share();

   private:
    friend class MemoryBudget;
    Share(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_;
    std::uint64_t bytes_;
  };

  // Waits until `bytes` fit beside the other reservations (or nothing else
  // is reserved) and no smaller reservation waits; none when `cancel` is set
  // while waiting.
  std::optional<Share> reserve(std::uint64_t bytes, const std::atomic<bool>& cancel);
  // The same; none when they do not fit by `deadline`.
  std::optional<Share> reserve_until(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline);
  std::uint64_t reserved() const;
  // Of that, what reservations above the small size hold.
  std::uint64_t reserved_large() const;
  std::uint64_t capacity() const { return capacity_; }
  SmallRoom small_room() const { return small_; }
  // Whether a reservation of `bytes` may take the room kept for small ones.
  bool is_small(std::uint64_t bytes) const { return bytes <= small_.largest; }
  // Reservations waiting for room now.
  std::uint32_t waiting() const;

 private:
  class Waiting;
  bool fits_locked(std::uint64_t bytes) const;
  bool may_take_locked(std::uint64_t bytes) const;
  Share take_locked(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  const SmallRoom small_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::uint64_t reserved_ = 0;
  std::uint64_t reserved_large_ = 0;
  std::uint32_t holders_ = 0;
  // The sizes of the reservations waiting now.
  std::multiset<std::uint64_t> waiting_;
};

}  // namespace velumi::sync
