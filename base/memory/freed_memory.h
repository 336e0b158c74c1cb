#pragma once
// How the process keeps the memory it frees.
//
// A network's forward allocates and frees tensors of megabytes again and
// again. By default the C library gives free memory back to the system as
// soon as a little of it gathers, and maps fresh, zeroed pages for the next
// tensor, so each one is page-faulted in anew. Kept for reuse, a page runs
// faster for a few tens of MiB more resident memory while it runs; what
// stays free after a job is given back with `release_idle_memory`.

#include <cstddef>

namespace velumi {

// Blocks up to 32 MiB come from the allocator's heaps, and freed memory
// stays there for the next allocation. Call once, early in `main` (a
// benchmark's too), before threads exist.
void keep_freed_memory_for_reuse();

// Gives the free memory of every heap back to the system (pages stay mapped
// but are dropped). Cheap enough to call when a job ends. The free space at
// the top of a thread's own heap is not given back by it.
void release_idle_memory();

// Gives the whole pages inside `size` bytes at `data` back to the system at
// once; they read as zeros from then on. For a large block about to be
// freed whose memory should not stay with the heap it came from: freed by
// a short-lived thread (a connection's), it would stay resident in that
// thread's heap, since neither the heap nor `release_idle_memory` gives back
// the free space at a thread heap's top. Only pages wholly inside the bytes
// are dropped: what lies around them (the allocator's own records) is left
// alone.
void give_back_pages(void* data, std::size_t size);

}  // namespace velumi
