/*
 * Asks the NVIDIA driver library for its CUDA version and for the compute capability of GPU 0, and
 * combines both into one yes-or-no answer for GPU use. Each query loads the library by its current
 * name, looks up the entry points it needs, initialises the driver and then reads values, stopping
 * with an error at the first step that fails. The only shared state is the library name, which a
 * mutex guards and an override guard can replace for a time.
 */
#include "runtime/cuda/cuda_driver.h"

#include <mutex>
#include <utility>

#include "base/log/log.h"
#include "runtime/library/runtime_library_loading.h"

namespace velumi::runtime {

// For 12085 the remainder is 85, and 85 / 10 gives minor 8; the last digit is dropped.
std::string format_cuda_version(int version) { return fmt::format("{}.{}", version / 1000, (version % 1000) / 10); }

namespace cuda {
namespace {

constexpr std::string_view kCudaDriverLog = "velumi_runtime::cuda";
constexpr int kAttributeComputeMajor = 75;
constexpr int kAttributeComputeMinor = 76;

using CuInit = int (*)(unsigned int);
using CuDriverGetVersion = int (*)(int*);
using CuDeviceGet = int (*)(int*, int);
using CuDeviceGetAttribute = int (*)(int*, int, int);

// Guards g_library, which queries on one thread may read while an override on another replaces it.
std::mutex g_library_mutex;
std::string g_library{kDriverLibrary};

// Returns a copy, so the lock is released before the library is loaded, and a later override
// cannot change a name already in use.
std::string driver_library() {
  std::lock_guard lock(g_library_mutex);
  return g_library;
}

}  // namespace

DriverLibraryOverride::DriverLibraryOverride(std::string library) {
  std::lock_guard lock(g_library_mutex);
  // The old name is kept in the guard itself, so overrides can be nested.
  previous_ = std::exchange(g_library, std::move(library));
}

// Puts back the name found at construction. Nested guards must therefore end in reverse order, or
// an older name would replace the one still wanted.
DriverLibraryOverride::~DriverLibraryOverride() {
  std::lock_guard lock(g_library_mutex);
  g_library = std::move(previous_);
}

bool driver_present() { return static_cast<bool>(load_library_checked(driver_library())); }

Result<int> query_driver_version() {
  // The name is read once, so the error text names the library that was really tried.
  const std::string name = driver_library();
  // The function pointers looked up below are valid only while this handle keeps the library
  // loaded, so it has to outlive the calls.
  auto library = load_library_checked(name);
  if (!library) return fail(Error("failed to load NVIDIA driver library `{}`", name).caused_by(library.error()));
  auto init = library->symbol<CuInit>("cuInit");
  if (!init) return fail(Error("failed to load cuInit from NVIDIA driver").caused_by(init.error()));
  auto get_version = library->symbol<CuDriverGetVersion>("cuDriverGetVersion");
  if (!get_version)
    return fail(Error("failed to load cuDriverGetVersion from NVIDIA driver").caused_by(get_version.error()));
  // The CUDA driver API takes 0 as the only flags value here, and 0 as a return code means
  // success.
  if (int code = (*init)(0); code != 0) return fail("cuInit failed with CUDA driver error code {}", code);
  int version = 0;
  if (int code = (*get_version)(&version); code != 0)
    return fail("cuDriverGetVersion failed with CUDA driver error code {}", code);
  return version;
}

Result<ComputeCapability> query_compute_capability() {
  const std::string name = driver_library();
  auto library = load_library_checked(name);
  if (!library) return fail(std::move(library.error()));  // it names the library already
  auto init = library->symbol<CuInit>("cuInit");
  if (!init) return fail(Error("cuInit not found").caused_by(init.error()));
  auto device_get = library->symbol<CuDeviceGet>("cuDeviceGet");
  if (!device_get) return fail(Error("cuDeviceGet not found").caused_by(device_get.error()));
  auto attribute = library->symbol<CuDeviceGetAttribute>("cuDeviceGetAttribute");
  if (!attribute) return fail(Error("cuDeviceGetAttribute not found").caused_by(attribute.error()));
  // Must come before the device calls, which the driver refuses while it is not initialised. All
  // symbols are looked up first, so a missing one is reported before anything runs.
  if (int code = (*init)(0); code != 0) return fail("cuInit failed with error code {}", code);
  int device = 0;
  // Ordinal 0 is the first GPU the driver shows; other GPUs are not examined.
  if (int code = (*device_get)(&device, 0); code != 0) return fail("cuDeviceGet failed with error code {}", code);
  ComputeCapability capability;
  if (int code = (*attribute)(&capability.major, kAttributeComputeMajor, device); code != 0)
    return fail("cuDeviceGetAttribute(MAJOR) failed with error code {}", code);
  if (int code = (*attribute)(&capability.minor, kAttributeComputeMinor, device); code != 0)
    return fail("cuDeviceGetAttribute(MINOR) failed with error code {}", code);
  return capability;
}

bool check_gpu_support() {
  // A machine without the driver is an ordinary CPU machine, so this ends without a log line. From
  // here on a refusal is logged as a warning.
  if (!driver_present()) return false;
  auto version = query_driver_version();
  if (!version) {
    log::warn(kCudaDriverLog,
              fmt::format("Could not verify NVIDIA driver support for CUDA 13.0: {}; falling back to CPU.",
                          version.error().to_string()));
    return false;
  }
  // Compares the driver's raw integers: 12080 is below 13000 and falls back, 13000 itself passes.
  if (*version < kMinimumDriverVersion) {
    log::warn(kCudaDriverLog,
              fmt::format("NVIDIA driver only supports CUDA {}; falling back to CPU. Update your NVIDIA "
                          "driver to a version that supports CUDA 13.0 or newer to enable GPU acceleration.",
                          format_cuda_version(*version)));
    return false;
  }
  log::info(kCudaDriverLog, fmt::format("NVIDIA driver reports CUDA {} support", format_cuda_version(*version)));
  auto capability = query_compute_capability();
  if (!capability) {
    log::warn(kCudaDriverLog, fmt::format("Could not query GPU compute capability: {}; falling back to CPU.",
                                      capability.error().to_string()));
    return false;
  }
  // The minor number counts only when the major ones are equal. With a minimum of 8.0,
  // capabilities 8.0, 8.6 and 9.0 pass and 7.5 does not.
  if (capability->major > kMinimumComputeMajor ||
      (capability->major == kMinimumComputeMajor && capability->minor >= kMinimumComputeMinor)) {
    log::info(kCudaDriverLog, fmt::format("GPU compute capability: {}.{}", capability->major, capability->minor));
    return true;
  }
  log::warn(kCudaDriverLog,
            fmt::format("GPU compute capability {}.{} is below the minimum required {}.{}; falling back to CPU. An "
                        "Ampere (RTX 30xx) or newer GPU is required for GPU acceleration.",
                        capability->major, capability->minor, kMinimumComputeMajor, kMinimumComputeMinor));
  return false;
}

}  // namespace cuda
}  // namespace velumi::runtime
