// The three runtime packages: the CUDA 13 libraries (order 10), the
// llama.cpp libraries (20) and ZLUDA (30), installed at start in that order.
//
// The CUDA and ZLUDA installers (pinned wheels and archives with their
// digests) are not part of this build yet: those two packages are never
// enabled, and an install asked for through the download route reports
// that the package is not available.

#include "runtime/llama/llama_package.h"
#include "runtime/packages/package_registry.h"
#include "runtime/runtime_manager.h"

namespace velumi::runtime {
namespace {

PackageDescriptor unavailable_package(std::string id, std::uint32_t order, std::string what) {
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

const PackageRegistration cuda{unavailable_package("runtime:cuda", 10, "the CUDA runtime package")};
const PackageRegistration llama{PackageDescriptor{
    .id = "runtime:llama",
    .enabled = [](const RuntimeManager& runtime) { return llama::is_enabled(runtime); },
    .is_installed = [](const RuntimeManager& runtime) { return llama::is_installed(runtime); },
    .install = [](const RuntimeManager& runtime) { return llama::install(runtime); },
    .order = 20,
    .is_model = false,
    .prepare_at_start = true,
}};
const PackageRegistration zluda{unavailable_package("runtime:zluda", 30, "the ZLUDA runtime package")};

}  // namespace

// Referenced by the registry, so that linking the registry links these records.
void link_runtime_packages() {}

}  // namespace velumi::runtime
