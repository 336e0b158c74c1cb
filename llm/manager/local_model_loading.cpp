/*
 * Builds the callable that turns a catalogue model into a ready translator: bind the runtime
 * libraries, acquire the backend, fetch the file, load it, wrap it. The first step that fails ends
 * the load with its error.
 */
#include "llm/manager/local_model_loading.h"

#include "llm/local/llama_model.h"
#include "llm/safe/llama_handles.h"
#include "llm/sys/runtime_libraries.h"
#include "runtime/downloads/hf_download.h"
#include "runtime/runtime_manager.h"

namespace velumi::llm {
namespace {

// A loaded local model answering with its catalogue entry's sampling preset.
class LocalModelTranslator final : public Translator {
 public:
  explicit LocalModelTranslator(LlamaModel model) : model_(std::move(model)) {}

  Result<std::string> translate(const TranslationRequest& request) override {
    // The preset is looked up per call from the model's own catalogue entry, and the cancel flag
    // goes along so that generation can stop early.
    return model_.generate(request.text, sampling_preset(model_.local_model()), request.target,
                           request.system_prompt, request.cancel);
  }

 private:
  LlamaModel model_;
};

}  // namespace

LlmManager::LocalModelLoader local_model_loader(std::shared_ptr<runtime::RuntimeManager> runtime, bool force_cpu) {
  // The closure shares ownership of the runtime, which therefore lives at least as long as the
  // loader.
  return [runtime = std::move(runtime), force_cpu](LocalModel model) -> Result<std::unique_ptr<Translator>> {
    if (!runtime) return fail("no runtime to load local models from");
    VELUMI_TRY_CONTEXT(sys::init_runtime_libraries(*runtime), "failed to initialize llama.cpp runtime bindings");
    SharedBackend backend = VELUMI_TRY_VALUE(acquire_backend());
    std::filesystem::path file =
        VELUMI_TRY_VALUE(runtime::download_hf_model_file(runtime->downloads(), model.repo(), model.filename()));
    LlamaModel loaded = VELUMI_TRY_VALUE(LlamaModel::load(file.string(), model, force_cpu, std::move(backend)));
    return std::make_unique<LocalModelTranslator>(std::move(loaded));
  };
}

}  // namespace velumi::llm
