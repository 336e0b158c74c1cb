#include "app/pipeline/engines/engine_model_files.h"

#include "runtime/data_root.h"
#include "runtime/hf_cache.h"

namespace velumi::app::pipeline::engines {

ml::ModelFileSource engine_model_files(const std::shared_ptr<runtime::RuntimeManager>&) {
  return [](std::string_view repository, std::string_view file_name) -> Result<std::filesystem::path> {
    return ml::cached_hf_files(runtime::hf_model_cache_dir(runtime::resolve_data_root()))(repository, file_name);
  };
}

}  // namespace velumi::app::pipeline::engines
