// The three runtime packages: the CUDA 13 libraries (order 10), the
// llama.cpp libraries (20) and ZLUDA (30), installed at start in that order,
// so that the CUDA and llama.cpp decisions probe the real NVIDIA driver
// before ZLUDA's library of that name is loaded.

#include "runtime/cuda/cuda_package.h"
#include "runtime/llama/llama_package.h"
#include "runtime/packages/package_registry.h"
#include "runtime/runtime_manager.h"
#include "runtime/zluda/hip_sdk.h"
#include "runtime/zluda/zluda_package.h"

namespace velumi::runtime {
namespace {

const PackageRegistration cuda{PackageDescriptor{
    .id = "runtime:cuda",
    .enabled = [](const RuntimeManager& runtime) { return cuda::is_enabled(runtime); },
    .is_installed = [](const RuntimeManager& runtime) { return cuda::is_installed(runtime); },
    .install = [](const RuntimeManager& runtime) { return cuda::install(runtime); },
    .order = 10,
    .is_model = false,
    .prepare_at_start = true,
}};
const PackageRegistration llama{PackageDescriptor{
    .id = "runtime:llama",
    .enabled = [](const RuntimeManager& runtime) { return llama::is_enabled(runtime); },
    .is_installed = [](const RuntimeManager& runtime) { return llama::is_installed(runtime); },
    .install = [](const RuntimeManager& runtime) { return llama::install(runtime); },
    .order = 20,
    .is_model = false,
    .prepare_at_start = true,
}};
const PackageRegistration zluda{PackageDescriptor{
    .id = "runtime:zluda",
    .enabled = [](const RuntimeManager& runtime) { return zluda::is_enabled(runtime); },
    .is_installed = [](const RuntimeManager& runtime) { return zluda::is_installed(runtime); },
    .install = [](const RuntimeManager& runtime) { return zluda::install(runtime); },
    .order = 30,
    .is_model = false,
    .prepare_at_start = true,
}};

}  // namespace

// Referenced by the registry, so that linking the registry links these records.
void link_runtime_packages() {}

}  // namespace velumi::runtime
