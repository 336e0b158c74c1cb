#pragma once
// Finding an installed AMD HIP SDK (ROCm), and whether ZLUDA applies here:
// a HIP SDK is found, the CPU-only switch is off, and the NVIDIA driver
// cannot serve CUDA 13.0 (no driver library, a failing version query, or an
// older driver). A candidate counts when its "lib" folder holds a HIP runtime
// library ("libamdhip64.so.7", else "libamdhip64.so.6").
//
// Candidates, in order: `HIP_PATH` when set (read at every call, never
// written), then "/opt/rocm" and the versioned "/opt/rocm-<x.y.z>" folders.
// A fixed folder counts only while root owns it and nobody else may write
// to it: a folder another user could create never supplies libraries.

#include <filesystem>
#include <optional>
#include <span>

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::runtime::zluda {

std::span<const std::filesystem::path> hip_sdk_candidates();

bool find_hip_runtime_library(const std::filesystem::path& candidate);

std::optional<std::filesystem::path> find_hip_sdk();
// The search over the given `HIP_PATH` value and fixed candidates.
std::optional<std::filesystem::path> find_hip_sdk(const std::optional<std::filesystem::path>& hip_path,
                                                  std::span<const std::filesystem::path> fixed);

bool is_enabled(const RuntimeManager& runtime);

}  // namespace velumi::runtime::zluda
