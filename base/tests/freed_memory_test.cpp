// Pages given back ahead of a free: the kernel no longer holds them for the
// process, and the block stays usable by the allocator around them. Between
// jobs, a large block freed by a thread that then ends (a connection's)
// does not stay resident either.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/memory/freed_memory.h"

namespace velumi {
namespace {

// How many of the whole pages from `begin` to `end` are resident; none when
// the allocator has unmapped them.
std::size_t resident_pages(char* begin, char* end) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  std::vector<unsigned char> in_core((last - first) / page);
  if (::mincore(reinterpret_cast<void*>(first), last - first, in_core.data()) != 0) {
    EXPECT_EQ(errno, ENOMEM) << std::strerror(errno);
    return 0;
  }
  std::size_t resident = 0;
  for (unsigned char c : in_core) resident += c & 1;
  return resident;
}

// Blocks from a thread's heap (below the size the allocator maps on its
// own) and mapped ones, page-aligned or not.
TEST(FreedMemory, GivenBackPagesAreNoLongerResidentAndTheEdgesAreKept) {
  const std::size_t sizes[] = {std::size_t{64} << 10, (std::size_t{4} << 20) + 1, std::size_t{48} << 20};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 'a', size);
    const std::size_t pages = resident_pages(block, block + size);
    ASSERT_GT(pages, 0u);
    give_back_pages(block, size);
    EXPECT_EQ(resident_pages(block, block + size), 0u);
    // The bytes of the partial pages at either end are untouched; a whole
    // page dropped reads as zeros. An allocator may hand out a block that
    // starts or ends on a page boundary (a sanitizer's does): then that end
    // is a whole page too.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const bool starts_inside_a_page = reinterpret_cast<std::uintptr_t>(block) % page != 0;
    const bool ends_inside_a_page = reinterpret_cast<std::uintptr_t>(block + size) % page != 0;
    EXPECT_EQ(block[0], starts_inside_a_page ? 'a' : 0);
    EXPECT_EQ(block[size - 1], ends_inside_a_page ? 'a' : 0);
    EXPECT_EQ(block[size / 2], 0);
    std::free(block);
  }
}

// The C library's allocator alone: a sanitizer's has rules of its own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// A block that a thread allocated, filled and freed before it ended, as a
// connection does with a body; how many of its pages were resident before
// the free.
struct FreedBlock {
  char* data = nullptr;
  std::size_t size = 0;
  std::size_t resident_before_free = 0;

  std::size_t resident_now() const { return resident_pages(data, data + size); }
};

FreedBlock freed_by_an_ended_thread(std::size_t size) {
  FreedBlock block{.size = size};
  std::thread([&] {
    block.data = static_cast<char*>(std::malloc(size));
    if (!block.data) return;
    std::memset(block.data, 'a', size);
    block.resident_before_free = block.resident_now();
    std::free(block.data);
  }).join();
  return block;
}

// Sizes from the thread's heap (below 4 MiB), mapped on their own between
// jobs but from the heap while one runs (up to 32 MiB), and mapped whatever
// runs.
TEST(FreedMemory, BetweenJobsABlockFreedByAnEndedThreadIsNoLongerResident) {
  set_up_freed_memory();
  const std::size_t sizes[] = {(std::size_t{1} << 20) + 1, (std::size_t{4} << 20) + 1, std::size_t{29} << 20,
                               std::size_t{48} << 20};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const FreedBlock block = freed_by_an_ended_thread(size);
    ASSERT_NE(block.data, nullptr);
    ASSERT_GT(block.resident_before_free, 0u);
    // A heap keeps 128 KiB at its top for what comes next.
    EXPECT_LE(block.resident_now() * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), std::size_t{128} << 10);
  }
}

// While a job runs, what its threads free stays for the next tensor.
TEST(FreedMemory, WhileAJobRunsABlockFreedByAThreadStaysResident) {
  set_up_freed_memory();
  keep_freed_memory_while_jobs_run(true);
  const FreedBlock block = freed_by_an_ended_thread((std::size_t{4} << 20) + 1);
  keep_freed_memory_while_jobs_run(false);
  ASSERT_NE(block.data, nullptr);
  EXPECT_GT(block.resident_now(), block.resident_before_free / 2);
}

#endif

}  // namespace
}  // namespace velumi
