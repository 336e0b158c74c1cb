#include "app/pipeline/engines/engine_model_files.h"

#include "runtime/data_root.h"
#include "runtime/hf_cache.h"
#include "runtime/runtime_manager.h"

namespace velumi::app::pipeline::engines {

ml::ModelFileSource engine_model_files(const std::shared_ptr<runtime::RuntimeManager>& runtime) {
  if (runtime) return ml::hf_model_files(runtime->downloads());
  // The data root is resolved when a file is asked for, not when the source
  // is made, so a source never points at a stale location.
  return [](std::string_view repository, std::string_view file_name) -> Result<std::filesystem::path> {
    return ml::cached_hf_files(runtime::hf_model_cache_dir(runtime::resolve_data_root()))(repository, file_name);
  };
}

}  // namespace velumi::app::pipeline::engines
