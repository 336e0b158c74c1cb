#include "llm/manager/local_model_loading.h"

#include "runtime/downloads/hf_download.h"
#include "runtime/runtime_manager.h"

namespace velumi::llm {

LlmManager::LocalModelLoader local_model_loader(std::shared_ptr<runtime::RuntimeManager> runtime, bool force_cpu) {
  return [runtime = std::move(runtime), force_cpu](LocalModel model) -> Result<std::unique_ptr<Translator>> {
    (void)force_cpu;
    if (!runtime) return fail("no runtime to load local models from");
    std::filesystem::path file =
        VELUMI_TRY_VALUE(runtime::download_hf_model_file(runtime->downloads(), model.repo(), model.filename()));
    (void)file;
    return fail("llama.cpp runtime is not available");
  };
}

}  // namespace velumi::llm
