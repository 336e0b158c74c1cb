#pragma once
// The process's peak resident size, for tests that bound the memory an
// outside input can make the program hold:
//
//   testing::PeakMemory peak;            // the peak starts again from now
//   … the work …
//   EXPECT_LT(peak.growth_bytes(), 96u << 20);

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velumi::testing {

class PeakMemory {
 public:
  PeakMemory() {
    // "5" resets the peak ("VmHWM") to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    start_kb_ = status_kb("VmHWM:");
  }
  // How far the peak rose above the resident size at construction.
  std::uint64_t growth_bytes() const {
    const std::uint64_t now = status_kb("VmHWM:");
    return now > start_kb_ ? (now - start_kb_) * 1024 : 0;
  }

 private:
  // Kilobytes from a "Name:   123 kB" line of /proc/self/status.
  static std::uint64_t status_kb(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(name, 0) == 0) return std::strtoull(line.c_str() + name.size(), nullptr, 10);
    return 0;
  }
  std::uint64_t start_kb_ = 0;
};

}  // namespace velumi::testing
