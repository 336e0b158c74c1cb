#pragma once
// What the seven key-based services hold: the key (trimmed, never blank),
// the shared HTTP client and the service's origin.

#include <memory>
#include <string>
#include <string_view>

#include "llm/providers/translation_provider.h"

namespace velumi::llm {

class KeyedProvider : public TranslationProvider {
 public:
  std::string_view api_key() const { return api_key_.view(); }

 protected:
  // Takes the key ("api_key is required for {id}" when absent or blank),
  // the client and `origin` out of the settings.
  Result<void> take_settings(ProviderSettings& settings, std::string_view id, std::string origin);

  // Builds a `P` from the settings with the origin `settings.endpoints.*origin`.
  template <class P>
  static Result<std::unique_ptr<TranslationProvider>> build(ProviderSettings settings, std::string_view id,
                                                            std::string ProviderEndpoints::*origin) {
    auto provider = std::make_unique<P>();
    VELUMI_TRY(provider->take_settings(settings, id, std::move(settings.endpoints.*origin)));
    return provider;
  }

  runtime::SecretText api_key_;
  std::shared_ptr<const runtime::HttpClient> client_;
  std::string endpoint_;
};

}  // namespace velumi::llm
