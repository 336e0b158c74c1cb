/*
 * Builds the language-model manager by pairing a local-model loader, made from the runtime and the
 * CPU flag, with the worker pool.
 */
#include "app/services/app_subsystems.h"

#include "llm/manager/local_model_loading.h"

namespace velumi::app {

Result<std::shared_ptr<LlmManager>> make_llm_manager(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                     bool force_cpu, const std::shared_ptr<sync::WorkerPool>& pool) {
  return std::make_shared<LlmManager>(llm::local_model_loader(runtime, force_cpu), pool);
}

}  // namespace velumi::app
