#include "ml/model_files/hf_model_package.h"

#include "runtime/hf_cache.h"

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

}  // namespace velumi::ml
