// Every benchmark keeps freed memory as the velumi executable does, so that
// what it measures is what a user's process does. VELUMI_DEFAULT_MALLOC=1
// leaves the C library's defaults, to measure what keeping it gains.
#include <cstdlib>
#include <string_view>

#include "base/memory/freed_memory.h"

namespace {

[[maybe_unused]] const bool kept = [] {
  const char* value = std::getenv("VELUMI_DEFAULT_MALLOC");
  if (value && std::string_view(value) == "1") return false;
  velumi::keep_freed_memory_for_reuse();
  return true;
}();

}  // namespace
