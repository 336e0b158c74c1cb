#pragma once
// Memory that several workers share: each reserves what its work may cost
// before it starts and gives it back when done; a reservation that does not
// fit waits until enough has been given back. One larger than the whole
// budget still goes through, alone: large work is never refused, only kept
// from running beside other work. So work that would add up takes turns.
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
#include <utility>

namespace velumi::sync {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes) : capacity_(bytes) {}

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
  // is reserved); none when `cancel` is set while waiting.
  std::optional<Share> reserve(std::uint64_t bytes, const std::atomic<bool>& cancel);
  // The same; none when they do not fit by `deadline`.
  std::optional<Share> reserve_until(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline);
  std::uint64_t reserved() const;
  std::uint64_t capacity() const { return capacity_; }
  // Reservations waiting for room now.
  std::uint32_t waiting() const;

 private:
  bool fits_locked(std::uint64_t bytes) const { return holders_ == 0 || reserved_ + bytes <= capacity_; }
  Share take_locked(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::uint64_t reserved_ = 0;
  std::uint32_t holders_ = 0;
  std::uint32_t waiting_ = 0;
};

}  // namespace velumi::sync
