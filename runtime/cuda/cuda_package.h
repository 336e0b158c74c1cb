#pragma once
// The CUDA runtime package ("runtime:cuda"): the CUDA 13 user-mode libraries
// the tensor engine's GPU back-end loads (runtime, cuBLAS, cuFFT, cuRAND,
// cuDNN 9), taken from five pinned wheels of the Python package index,
// unpacked flat into "runtime/cuda" under the data path, marked, and
// preloaded at every start. Enabled only for an NVIDIA driver that serves
// CUDA 13.0, and never with the CPU-only switch.
//
// A wheel is used only when its SHA-256 is fixed in the build; a complete
// directory (marker and every library) is only activated, anything else is
// installed again from the staged wheels.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace velumi::runtime {
class HttpClient;
class RuntimeManager;
}

namespace velumi::runtime::cuda {

struct CudaWheel {
  std::string package;  // "name/version"
  std::vector<std::string> libraries;
  std::string sha256;  // of the wheel file; empty: not pinned in this build
};

inline constexpr std::uint32_t kExtractRevision = 2;

// The five wheels, in install, marker and preload order.
std::span<const CudaWheel> cuda_wheels();
// The wheel platform tags accepted (one must appear in the file name).
std::span<const std::string> platform_tags();

// "cuda;platform=<tags>;wheels=<packages>;extract=2".
std::string marker_text(std::span<const CudaWheel> wheels = cuda_wheels());

struct PypiFile {
  std::string filename;
  std::string url;
};

// The first file of "<index>/pypi/<name>/<version>/json" that is a wheel for
// one of the platform tags.
Result<PypiFile> find_wheel(const HttpClient& client, const std::string& index, const std::string& name,
                            const std::string& version);

bool is_enabled(const RuntimeManager& runtime);
Result<bool> is_installed(const RuntimeManager& runtime);

Result<void> install(const RuntimeManager& runtime);
// The install with another wheel table and package index (tests).
Result<void> install(const RuntimeManager& runtime, std::span<const CudaWheel> wheels, const std::string& index);

// Adds the directory to the runtime library directories and preloads every
// library of the wheels that is there, in order.
Result<void> activate_cuda_runtime(const std::filesystem::path& package_dir, std::span<const CudaWheel> wheels);

}  // namespace velumi::runtime::cuda
