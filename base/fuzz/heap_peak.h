#pragma once
// The most heap a stretch of a harness held at once, beyond what was held
// when it began, for oracles of the form "memory in proportion to the
// input". Counted through the sanitizer's allocation hooks, installed when
// the harness loads; one thread only.
//
//   velumi::fuzz::HeapPeak peak;
//   auto file = read(bytes);
//   require(peak.bytes() <= 16 * bytes.size() + (1 << 20));

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>

namespace velumi::fuzz {
namespace heap_counter {

inline std::size_t live = 0;
inline std::size_t peak = 0;

inline void on_malloc(const volatile void*, std::size_t size) {
  live += size;
  peak = std::max(peak, live);
}
inline void on_free(const volatile void* p) {
  live -= std::min(live, __sanitizer_get_allocated_size(const_cast<const void*>(p)));
}
inline const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

}  // namespace heap_counter

class HeapPeak {
 public:
  HeapPeak() : start_(heap_counter::live) { heap_counter::peak = start_; }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  std::size_t bytes() const { return heap_counter::peak - start_; }

 private:
  std::size_t start_;
};

}  // namespace velumi::fuzz
