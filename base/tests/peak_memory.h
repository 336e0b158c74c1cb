#pragma once
// The process's peak resident size, for tests that bound what a request may
// cost: the kernel's high-water mark ("VmHWM" in /proc/self/status), which
// writing "5" to /proc/self/clear_refs starts again from the current size.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velumi::testing {

inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

}  // namespace velumi::testing
