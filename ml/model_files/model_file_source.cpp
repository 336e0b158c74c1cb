#include "ml/model_files/model_file_source.h"

#include "runtime/downloads/hf_download.h"
#include "runtime/hf_cache.h"

namespace velumi::ml {

// In pending_model_packages.cpp.
void link_pending_model_packages();

ModelFileSource cached_hf_files(std::filesystem::path cache_dir) {
  return [cache_dir = std::move(cache_dir)](std::string_view repository,
                                            std::string_view file_name) -> Result<std::filesystem::path> {
    if (auto path = runtime::find_cached_hf_file(cache_dir, repository, file_name)) return *path;
    return fail("HF model file `{}/{}` is not in the local cache", repository, file_name);
  };
}

ModelFileSource hf_model_files(runtime::Downloads downloads) {
  // Whatever fetches model files also registers the packages of the models
  // whose code has no rows of its own yet.
  link_pending_model_packages();
  return [downloads = std::move(downloads)](std::string_view repository,
                                            std::string_view file_name) -> Result<std::filesystem::path> {
    return runtime::download_hf_model_file(downloads, repository, file_name);
  };
}

}  // namespace velumi::ml
