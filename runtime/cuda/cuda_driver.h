#pragma once
// What the NVIDIA driver says about this machine: whether its library loads,
// the CUDA version it supports and the compute capability of the first GPU,
// and on top of them the one decision whether the tensor engine may run on
// the GPU (`check_gpu_support`, asked once per process by the models' device
// choice). Nothing is kept: every call loads the driver library
// ("libcuda.so.1", by name through `load_library_checked`), initialises it
// and lets it go again before returning.
//
// Driver versions are the driver's integers, 1000 × major + 10 × minor
// (13000 is CUDA 13.0, 12080 is CUDA 12.8).

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::runtime {

// "13.0" for 13000, "12.8" for 12080 and 12085.
std::string format_cuda_version(int version);

namespace cuda {

inline constexpr std::string_view kDriverLibrary = "libcuda.so.1";
inline constexpr int kMinimumDriverVersion = 13000;
inline constexpr int kMinimumComputeMajor = 8;
inline constexpr int kMinimumComputeMinor = 0;

struct ComputeCapability {
  int major = 0;
  int minor = 0;
  bool operator==(const ComputeCapability&) const = default;
};

// True when the driver library loads; never an error.
bool driver_present();
// cuInit(0), then cuDriverGetVersion.
Result<int> query_driver_version();
// cuInit(0), cuDeviceGet(0), then attributes 75 and 76 of that device.
Result<ComputeCapability> query_compute_capability();
// Driver for CUDA 13.0 or newer and GPU 0 of capability 8.0 or more. Never
// fails; logs why it answers false (target `velumi_runtime::cuda`), except
// when there is no driver at all.
bool check_gpu_support();

// Tests only: the driver library is taken from `library` (a path) for the
// life of the guard.
class DriverLibraryOverride {
 public:
  explicit DriverLibraryOverride(std::string library);
  ~DriverLibraryOverride();
  DriverLibraryOverride(const DriverLibraryOverride&) = delete;
  DriverLibraryOverride& operator=(const DriverLibraryOverride&) = delete;

 private:
  std::string previous_;
};

}  // namespace cuda
}  // namespace velumi::runtime
