/*
 * Works out, in bytes, what one engine run is charged for its page and how much all runs may hold
 * together.
 */
#include "app/pipeline/job/page_work_budget.h"

#include <unistd.h>

#include <algorithm>

namespace velumi::app::pipeline {

std::uint64_t page_work_bytes(std::uint32_t width, std::uint32_t height) {
  // Widening first keeps the product in 64 bits: 20000 × 20000 pixels come to 6.4 billion bytes,
  // past 32 bits.
  return std::uint64_t{width} * height * 16;
}

std::uint64_t default_page_work_budget() {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGE_SIZE);
  const std::uint64_t physical =
      pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  // A failed query counts as 0 and yields 1 GiB; 16 GiB of memory yields 2 GiB.
  return std::clamp(physical / 8, kGiB, 4 * kGiB);
}

}  // namespace velumi::app::pipeline
