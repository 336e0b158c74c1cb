#include "app/pipeline/job/page_work_budget.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace velumi::app::pipeline {

std::uint64_t page_work_bytes(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * 16;
}

std::uint64_t default_page_work_budget() {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGE_SIZE);
  const std::uint64_t physical =
      pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  return std::clamp(physical / 8, kGiB, 4 * kGiB);
}

PageWorkBudget::Share::~Share() {
  if (budget_) budget_->give_back(bytes_);
}

std::optional<PageWorkBudget::Share> PageWorkBudget::reserve(std::uint64_t bytes, const std::atomic<bool>& cancel) {
  std::unique_lock lock(mutex_);
  // The cancel flag has no wake-up of its own: it is looked at every 50 ms.
  while (holders_ > 0 && reserved_ + bytes > capacity_) {
    if (cancel.load()) return std::nullopt;
    returned_.wait_for(lock, std::chrono::milliseconds(50));
  }
  reserved_ += bytes;
  ++holders_;
  return Share(this, bytes);
}

std::uint64_t PageWorkBudget::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

void PageWorkBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
    --holders_;
  }
  returned_.notify_all();
}

}  // namespace velumi::app::pipeline
