/*
 * Locates a HIP SDK folder and uses the result to decide whether ZLUDA applies. The search probes
 * folders for a HIP runtime library, taking `HIP_PATH` first and the fixed list after it.
 * is_enabled runs its checks from the CPU-only switch to the driver version query, and stops at
 * the first one that settles the answer.
 */
#include "runtime/zluda/hip_sdk.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "runtime/cuda/cuda_driver.h"
#include "runtime/library/runtime_library_loading.h"
#include "runtime/runtime_manager.h"

namespace velumi::runtime::zluda {

namespace fs = std::filesystem;

std::span<const fs::path> hip_sdk_candidates() {
  // The first match wins, so the order is the preference: "/opt/rocm-6.4.0" is taken before
  // "/opt/rocm-6.3.0". Static storage keeps the returned span valid.
  static const std::array<fs::path, 9> kCandidates{
      "/opt/rocm",       "/opt/rocm-7.1.0", "/opt/rocm-7.0.0", "/opt/rocm-6.4.0", "/opt/rocm-6.3.0",
      "/opt/rocm-6.2.0", "/opt/rocm-6.1.0", "/opt/rocm-6.0.0", "/opt/rocm-5.7.0",
  };
  return kCandidates;
}

bool find_hip_runtime_library(const fs::path& candidate) {
  for (const char* name : {"libamdhip64.so.7", "libamdhip64.so.6"}) {
    // With an error code, exists reports a failed lookup as false instead of throwing, so an
    // unreadable folder just does not match.
    std::error_code ec;
    if (fs::exists(candidate / "lib" / name, ec)) return true;
  }
  return false;
}

std::optional<fs::path> find_hip_sdk(const std::optional<fs::path>& hip_path, std::span<const fs::path> fixed) {
  if (hip_path && find_hip_runtime_library(*hip_path)) return hip_path;
  for (const fs::path& candidate : fixed)
    if (is_trusted_system_directory(candidate) && is_trusted_system_directory(candidate / "lib") &&
        find_hip_runtime_library(candidate))
      return candidate;
  return std::nullopt;
}

std::optional<fs::path> find_hip_sdk() {
  std::optional<fs::path> hip_path;
  if (const char* value = std::getenv("HIP_PATH"); value && *value) hip_path = fs::path(value);
  return find_hip_sdk(hip_path, hip_sdk_candidates());
}

bool is_enabled(const RuntimeManager& runtime) {
  if (runtime.cpu_only() || !find_hip_sdk()) return false;
  if (!cuda::driver_present()) return true;
  auto version = cuda::query_driver_version();
  return !version || *version < cuda::kMinimumDriverVersion;
}

}  // namespace velumi::runtime::zluda
