#include "ml/model_files/model_file_source.h"

#include "runtime/hf_cache.h"

namespace velumi::ml {

ModelFileSource cached_hf_files(std::filesystem::path cache_dir) {
  return [cache_dir = std::move(cache_dir)](std::string_view repository,
                                            std::string_view file_name) -> Result<std::filesystem::path> {
    if (auto path = runtime::find_cached_hf_file(cache_dir, repository, file_name)) return *path;
    return fail("HF model file `{}/{}` is not in the local cache", repository, file_name);
  };
}

}  // namespace velumi::ml
