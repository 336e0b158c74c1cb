#pragma once
// The ZLUDA runtime package ("runtime:zluda"): on a machine with the AMD HIP
// SDK and no NVIDIA driver for CUDA 13.0, replacement libraries under the
// NVIDIA names from one pinned ZLUDA release, unpacked into "runtime/zluda"
// under the data path and activated at every start: `HIP_PATH` is set to
// the SDK folder found, the SDK's "lib" folder and the package folder join
// the runtime library directories, the libraries are preloaded in order,
// and the process-wide ZLUDA flag is set.
//
// `install` never fails: any failure is logged as "ZLUDA runtime is
// unavailable: …" and the models run on the CPU.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::runtime::zluda {

struct ZludaRelease {
  std::string tag;
  std::string asset;
  std::string sha256;  // of the asset; empty: not pinned in this build
  std::vector<std::string> libraries;
};

inline constexpr std::uint32_t kExtractRevision = 5;

const ZludaRelease& zluda_release();
// "zluda;tag=<tag>;asset=<asset>;extract=5".
std::string marker_text(const ZludaRelease& release = zluda_release());

Result<bool> is_installed(const RuntimeManager& runtime);

// Always succeeds; see above.
Result<void> install(const RuntimeManager& runtime);
// The two phases with another release, release host and SDK (tests); the
// first error is returned (and logged by `install`).
Result<void> install_release(const RuntimeManager& runtime, const ZludaRelease& release,
                             const std::string& releases_base, const std::optional<std::filesystem::path>& hip_sdk);

}  // namespace velumi::runtime::zluda
