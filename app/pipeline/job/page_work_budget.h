#pragma once
// The memory that engine runs working on whole pages may hold at once: the
// copies of a page the models take, page-sized masks and their encoding.
// Each run reserves what its page may cost before its engine starts and
// gives it back when the engine returns; a run that does not fit waits until
// enough has been given back. A run larger than the whole budget still runs,
// alone: a large page is never refused, only kept from running beside
// others. Several jobs on large pages so take turns instead of adding up.
//
//   PageWorkBudget budget(default_page_work_budget());
//   auto share = budget.reserve(page_work_bytes(page.width, page.height), cancel);
//   if (!share) … cancelled while waiting …
//   … the engine runs; the share goes back when `share` is destroyed …

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace velumi::app::pipeline {

// What one engine run may hold for a page of `width` × `height`: 16 bytes a
// pixel (a model's 8-bit copy of the page, a page-sized mask and the
// encoder's working copies of it).
std::uint64_t page_work_bytes(std::uint32_t width, std::uint32_t height);

// An eighth of this machine's physical memory, at least 1 GiB and at most
// 4 GiB.
std::uint64_t default_page_work_budget();

class PageWorkBudget {
 public:
  explicit PageWorkBudget(std::uint64_t bytes) : capacity_(bytes) {}

  // A reservation, given back when it is destroyed.
  class Share {
   public:
    Share(Share&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Share& operator=(Share&&) = delete;
    ~Share();

   private:
    friend class PageWorkBudget;
    Share(PageWorkBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    PageWorkBudget* budget_;
    std::uint64_t bytes_;
  };

  // Waits until `bytes` fit beside the other reservations (or nothing else
  // is reserved); none when `cancel` is set while waiting.
  std::optional<Share> reserve(std::uint64_t bytes, const std::atomic<bool>& cancel);
  std::uint64_t reserved() const;
  std::uint64_t capacity() const { return capacity_; }

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::uint64_t reserved_ = 0;
  std::uint32_t holders_ = 0;
};

}  // namespace velumi::app::pipeline
