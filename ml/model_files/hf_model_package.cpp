/*
 * Turns static rows that each name one model repository file into records the package registry can
 * query and install. The direct functions work from a data root or a file source, while the
 * descriptor's callbacks take their cache and downloads from the runtime manager passed at call
 * time.
 */
#include "ml/model_files/hf_model_package.h"

#include <string>

#include "runtime/downloads/hf_download.h"
#include "runtime/hf_cache.h"
#include "runtime/runtime_manager.h"

namespace velumi::ml {

bool is_installed(const HfModelPackage& package, const std::filesystem::path& data_root) {
  return runtime::is_hf_file_installed(runtime::hf_model_cache_dir(data_root), package.repository,
                                       package.file_name);
}

Result<void> install(const HfModelPackage& package, const ModelFileSource& files) {
  auto path = files(package.repository, package.file_name);
  if (!path) return fail(std::move(path.error()));
  return {};
}

runtime::PackageDescriptor package_descriptor(const HfModelPackage& package) {
  // The row holds only string views, and the callbacks can outlive it, so they capture owning
  // copies of the names.
  std::string repository(package.repository);
  std::string file_name(package.file_name);
  const bool enabled = package.enabled;
  return runtime::PackageDescriptor{
      .id = std::string(package.id),
      .enabled = [enabled](const runtime::RuntimeManager&) { return enabled; },
      .is_installed = [repository, file_name](const runtime::RuntimeManager& runtime) -> Result<bool> {
        return runtime::is_hf_file_installed(runtime.downloads().model_cache_dir(), repository, file_name);
      },
      .install = [repository, file_name](const runtime::RuntimeManager& runtime) -> Result<void> {
        // The local path is dropped, since the registry only needs success or the error.
        VELUMI_TRY(runtime::download_hf_model_file(runtime.downloads(), repository, file_name));
        return {};
      },
      .order = package.order,
      .is_model = package.model_package,
      .prepare_at_start = package.prepare_at_startup,
  };
}

ModelPackageRegistration::ModelPackageRegistration(std::span<const HfModelPackage> packages) {
  // Reserving the full size up front keeps registrations from being relocated while later ones are
  // added.
  registrations_.reserve(packages.size());
  for (const HfModelPackage& package : packages) registrations_.emplace_back(package_descriptor(package));
}

}  // namespace velumi::ml
