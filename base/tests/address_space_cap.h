#pragma once
// Caps the process's address space a number of bytes above what it maps now
// ("VmSize" in /proc/self/status), so that any larger allocation fails: for
// tests that show a reader failing with its own error where memory runs out.
// The cap is lifted again when the object goes.
//
//   velumi::testing::AddressSpaceCap cap(std::uint64_t{32} << 20);
//   … the work that must fail cleanly …

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace velumi::testing {

class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(std::uint64_t extra_bytes) {
    active_ = getrlimit(RLIMIT_AS, &saved_) == 0;
    std::ifstream status("/proc/self/status");
    std::string key;
    std::uint64_t vm_kib = 0;
    while (status >> key)
      if (key == "VmSize:") {
        status >> vm_kib;
        break;
      }
    if (!active_ || vm_kib == 0) {
      active_ = false;
      return;
    }
    rlimit capped = saved_;
    capped.rlim_cur = vm_kib * 1024 + extra_bytes;
    active_ = setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~AddressSpaceCap() {
    if (active_) setrlimit(RLIMIT_AS, &saved_);
  }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace velumi::testing
