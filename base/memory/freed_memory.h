#pragma once
// How the process keeps the memory it frees.
//
// A network's forward allocates and frees tensors of megabytes again and
// again. By default the C library gives free memory back to the system as
// soon as a little of it gathers, and maps fresh, zeroed pages for the next
// tensor, so each one is page-faulted in anew. Kept for reuse, a page runs
// faster for a few tens of MiB more resident memory while it runs; what
// stays free after a job is given back with `release_idle_memory`.

namespace velumi {

// Blocks up to 32 MiB come from the allocator's heaps, and freed memory
// stays there for the next allocation. Call once, early in `main` (a
// benchmark's too), before threads exist.
void keep_freed_memory_for_reuse();

// Gives the free memory of every heap back to the system (pages stay mapped
// but are dropped). Cheap enough to call when a job ends.
void release_idle_memory();

}  // namespace velumi
