// The three runtime packages: the CUDA 13 libraries (order 10), the
// llama.cpp libraries (20) and ZLUDA (30), installed at start in that order.
//
// Their installers (GPU detection, pinned archives with their digests,
// library loading) are not part of this build yet: no package is enabled,
// so start-up prepares nothing, and an install asked for through the
// download route reports that the package is not available.

#include "runtime/packages/package_registry.h"
#include "runtime/runtime_manager.h"

namespace velumi::runtime {
namespace {

PackageDescriptor runtime_package(std::string id, std::uint32_t order, std::string what) {
  return PackageDescriptor{
      .id = std::move(id),
      .enabled = [](const RuntimeManager&) { return false; },
      .is_installed = [](const RuntimeManager&) -> Result<bool> { return false; },
      .install = [what = std::move(what)](const RuntimeManager&) -> Result<void> {
        return fail("{} cannot be installed by this build yet", what);
      },
      .order = order,
      .is_model = false,
      .prepare_at_start = true,
  };
}

const PackageRegistration cuda{runtime_package("runtime:cuda", 10, "the CUDA runtime package")};
const PackageRegistration llama{runtime_package("runtime:llama", 20, "the llama.cpp runtime package")};
const PackageRegistration zluda{runtime_package("runtime:zluda", 30, "the ZLUDA runtime package")};

}  // namespace

// Referenced by the registry, so that linking the registry links these records.
void link_runtime_packages() {}

}  // namespace velumi::runtime
