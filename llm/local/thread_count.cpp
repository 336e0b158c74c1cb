#include "llm/local/thread_count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace velumi::llm {

std::int32_t thread_count(std::optional<std::int32_t> chosen, std::int32_t default_count, std::size_t allowed_cpus) {
  if (chosen) return *chosen;
  if (allowed_cpus == 0) return default_count;
  const auto cpus = static_cast<std::int32_t>(std::min<std::size_t>(allowed_cpus, 1024));
  return std::max(1, std::min(default_count, cpus));
}

std::optional<std::int32_t> thread_override(const char* text) {
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > 1024) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::size_t allowed_cpu_count() {
  // A mask larger than cpu_set_t for machines with more than 1024 CPUs:
  // the call fails with EINVAL while the mask is too small.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = ::sched_getaffinity(0, size, set);
    const std::size_t count = got == 0 ? static_cast<std::size_t>(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (got == 0) return count;
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace velumi::llm
