#include "base/memory/freed_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace velumi {
namespace {

// Whether the process chose these settings; a process that did not (a
// test's) keeps the allocator's defaults whatever jobs run.
std::atomic<bool> set_up{false};

// While a job runs: blocks up to 32 MiB (the largest threshold the allocator
// accepts) come from the heaps, free memory at a heap's top is kept (until
// `release_idle_memory`) and a heap grows in large steps.
void keep_for_the_next_tensor() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
}

// Between jobs: blocks from 4 MiB up are mapped on their own and unmapped as
// they are freed, and the free top of any heap goes back as it forms (the
// allocator's own trim threshold and pad). The threshold is fixed: the
// allocator's default one rises to the size of the largest mapped block
// freed, after which bodies of up to 32 MiB stayed in the heaps.
void give_back_as_freed() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  mallopt(M_TOP_PAD, 128 << 10);
}

}  // namespace

void set_up_freed_memory() {
  give_back_as_freed();
  set_up = true;
}

void keep_freed_memory_while_jobs_run(bool running) {
  if (!set_up) return;
  if (running) {
    keep_for_the_next_tensor();
  } else {
    give_back_as_freed();
  }
}

void release_idle_memory() { malloc_trim(0); }

void give_back_pages(void* data, std::size_t size) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + size) & ~(page - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace velumi
