#pragma once
// The real loader of the language-model manager's local loads: binds the
// llama.cpp runtime libraries of the runtime manager, fetches the model's
// GGUF file into the model cache (from its Hugging Face repository when
// missing) and loads it, with GPU offload unless `force_cpu`. The loaded
// model translates with its catalogue entry's sampling preset.
//
//   LlmManager manager(local_model_loader(runtime, force_cpu), pool);

#include <memory>

#include "llm/manager/llm_manager.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::llm {

// Failures read "failed to initialize llama.cpp runtime bindings: …", the
// download's own chain, or the load's ("unable to load model from `…`: …").
// A null `runtime` fails every load.
LlmManager::LocalModelLoader local_model_loader(std::shared_ptr<runtime::RuntimeManager> runtime, bool force_cpu);

}  // namespace velumi::llm
