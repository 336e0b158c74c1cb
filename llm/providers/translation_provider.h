#pragma once
// An online translation service as the pipeline's language-model engine
// sees it: one blocking call per page, made on the job's worker thread.
// Provider objects are built only through the catalogue (`create_provider`),
// never change afterwards, and may be called from several threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/cancellation_token.h"
#include "llm/catalog/language.h"
#include "llm/providers/provider_endpoints.h"
#include "runtime/http/http_client.h"
#include "runtime/secrets/secret_text.h"

namespace velumi::llm {

class TranslationProvider {
 public:
  virtual ~TranslationProvider() = default;

  // Sends `text` (the page's numbered blocks) in one request and returns the
  // service's reply text as it came. `model` and `custom_system_prompt` are
  // read by the language-model services only. Cancelling `cancel` aborts the
  // transfer.
  virtual Result<std::string> translate(std::string_view text, Language target, std::string_view model,
                                        std::optional<std::string_view> custom_system_prompt,
                                        const sync::CancellationToken& cancel) const = 0;
};

// What a provider object is built from; consumed by its constructor.
struct ProviderSettings {
  std::optional<runtime::SecretText> api_key;  // as configured
  std::optional<std::string> base_url;         // as configured
  std::shared_ptr<const runtime::HttpClient> client;
  // Read by the OpenAI-compatible request only; the configuration fills neither.
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  ProviderEndpoints endpoints = provider_endpoints();
  // The whole of a model discovery, retries included; the catalogue waits no longer.
  std::chrono::milliseconds discovery_time_limit = std::chrono::seconds(15);
};

// A model of a provider: the id sent to the service and its display name.
struct ProviderModel {
  std::string id;
  std::string name;
  bool operator==(const ProviderModel&) const = default;
};

}  // namespace velumi::llm
