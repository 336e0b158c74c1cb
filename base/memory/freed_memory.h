#pragma once
// How the process keeps the memory it frees.
//
// A network's forward allocates and frees tensors of megabytes again and
// again; freed memory kept for reuse spares faulting fresh, zeroed pages in
// for each one. A server's connections and import workers free large blocks
// (bodies, multipart parts, decoded images, the agent endpoint's messages)
// on many threads, each with a heap of its own; that memory has to go back
// once they are done, and the C library gives back neither the free top of
// a thread's heap (not even in `malloc_trim`) nor what its trim threshold
// keeps. So the allocator's settings follow the jobs: while one runs, freed
// memory is kept; between jobs, large blocks are mapped on their own and a
// heap's free top goes back as it forms.

#include <cstddef>

namespace velumi {

// The settings between jobs, and from then on the settings follow the jobs.
// Call once, early in `main` (a benchmark's too), before threads exist; a
// process that does not keeps the allocator's defaults.
void set_up_freed_memory();

// While a job runs (`running`) blocks up to 32 MiB come from the heaps and
// what is freed stays there for the next tensor; as the last job ends, back
// to the settings between jobs. The operations registry calls it as its first
// job begins and its last ends (and then `release_idle_memory`).
void keep_freed_memory_while_jobs_run(bool running);

// Gives the free memory of every heap back to the system (pages stay mapped
// but are dropped). Cheap enough to call when a job ends. The free space at
// the top of a thread's own heap is not given back by it.
void release_idle_memory();

// Gives the whole pages inside `size` bytes at `data` back to the system at
// once; they read as zeros from then on. For a large block about to be
// freed whose memory should not stay with the heap it came from: freed by
// a short-lived thread (a connection's) while a job runs, it would stay
// resident in that thread's heap, since neither the heap nor
// `release_idle_memory` gives back the free space at a thread heap's top.
// Only pages wholly inside the bytes are dropped: what lies around them (the
// allocator's own records) is left alone.
void give_back_pages(void* data, std::size_t size);

}  // namespace velumi
