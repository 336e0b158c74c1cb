// Pages given back ahead of a free: the kernel no longer holds them for the
// process, and the block stays usable by the allocator around them.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/memory/freed_memory.h"

namespace velumi {
namespace {

// How many of the whole pages from `begin` to `end` are resident.
std::size_t resident_pages(char* begin, char* end) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  std::vector<unsigned char> in_core((last - first) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(first), last - first, in_core.data()), 0);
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

}  // namespace
}  // namespace velumi
