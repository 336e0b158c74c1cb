#pragma once
// The process's peak resident size, for tests that bound what a request may
// cost: the kernel's high-water mark ("VmHWM" in /proc/self/status), which
// writing "5" to /proc/self/clear_refs starts again from the current size.
//
//   velumi::testing::PeakMemory peak;            // the peak starts again from now
//   … the work …
//   EXPECT_LT(peak.growth_bytes(), 96u << 20);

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

class PeakMemory {
 public:
  PeakMemory() {
    reset_peak_resident();
    start_ = peak_resident_bytes();
  }
  // How far the peak rose above the resident size at construction.
  std::uint64_t growth_bytes() const {
    const std::uint64_t now = peak_resident_bytes();
    return now > start_ ? now - start_ : 0;
  }

 private:
  std::uint64_t start_ = 0;
};

}  // namespace velumi::testing
