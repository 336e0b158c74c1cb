#include "llm/providers/provider_translator.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velumi::llm {
namespace {

class ProviderTranslator final : public Translator {
 public:
  ProviderTranslator(ProviderForRequest provider_for_request, std::string model_id)
      : provider_for_request_(std::move(provider_for_request)), model_id_(std::move(model_id)) {}

  Result<std::string> translate(const TranslationRequest& request) override {
    const std::shared_ptr<const TranslationProvider> provider = VELUMI_TRY_VALUE(provider_for_request_());
    sync::CancellationToken cancel;
    // The job's flag is a plain atomic: a watcher turns it into the token
    // the transfer listens to, for as long as the request runs.
    std::jthread watcher;
    if (request.cancel) {
      watcher = std::jthread([flag = request.cancel, cancel](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // Wakes at once when the request ends (stop requested).
        while (!wake.wait_for(lock, stop, std::chrono::milliseconds(20), [&] { return flag->load(); })) {
          if (stop.stop_requested()) return;
        }
        cancel.cancel();
      });
    }
    return provider->translate(request.text, request.target, model_id_, request.system_prompt, cancel);
  }

 private:
  ProviderForRequest provider_for_request_;
  std::string model_id_;
};

}  // namespace

std::unique_ptr<Translator> provider_translator(std::unique_ptr<TranslationProvider> provider, std::string model_id) {
  std::shared_ptr<const TranslationProvider> fixed = std::move(provider);
  return provider_translator([fixed] { return Result<std::shared_ptr<const TranslationProvider>>(fixed); },
                             std::move(model_id));
}

std::unique_ptr<Translator> provider_translator(ProviderForRequest provider_for_request, std::string model_id) {
  return std::make_unique<ProviderTranslator>(std::move(provider_for_request), std::move(model_id));
}

}  // namespace velumi::llm
