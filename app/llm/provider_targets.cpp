/*
 * Turns a provider target into a translator and lists the providers for the catalogue, both from
 * the application's configuration and an HTTP client. A target passes three checks in turn: there
 * is a configuration, it has a saved entry for the id, and a provider can be built from that
 * entry. The translator is then given a callback rather than that provider, and each call of it
 * builds a new provider with the key configured at that moment.
 */
#include "app/llm/provider_targets.h"

#include <algorithm>

#include "app/config/provider_settings.h"
#include "llm/providers/provider_catalog.h"
#include "llm/providers/provider_translator.h"
#include "runtime/runtime_manager.h"

namespace velumi::app {
namespace {

// The application's shared client; without a runtime manager (tests) a
// client of the configured [http] settings.
std::shared_ptr<const runtime::HttpClient> http_client(const config::AppConfig& config,
                                                       const std::shared_ptr<runtime::RuntimeManager>& runtime) {
  if (runtime) return runtime->downloads().client();
  auto client = runtime::build_http_client(
      runtime::HttpSettings::from_seconds(config.http.connect_timeout, config.http.read_timeout, config.http.max_retries));
  // A failed build gives a null client instead of an error, so both callers may pass null on in
  // the settings.
  return client ? std::move(*client) : nullptr;
}

}  // namespace

Result<std::unique_ptr<llm::Translator>> create_provider_translator(
    CurrentConfig current_config, const llm::LlmTarget& target,
    const std::shared_ptr<runtime::RuntimeManager>& runtime) {
  const std::string id = target.provider_id.value_or("");
  const std::shared_ptr<const config::AppConfig> config = current_config();
  if (!config) return fail("no configuration");
  // Only a provider the user saved can be chosen, keyed or not.
  if (std::ranges::none_of(config->providers, [&](const config::ProviderConfig& entry) { return entry.id == id; }))
    return fail("no saved provider configuration for {}", id);
  llm::ProviderSettings settings = config::provider_settings(*config, http_client(*config, runtime), id);
  // Built once now so that a target that cannot work is refused when chosen.
  VELUMI_TRY(llm::create_provider(id, settings));
  // The settings kept for later requests hold no key, so a key removed from the configuration
  // cannot come back from this copy.
  settings.api_key.reset();
  using Provider = std::shared_ptr<const llm::TranslationProvider>;
  auto provider_for_request = [current_config = std::move(current_config), id,
                               settings = std::move(settings)]() -> Result<Provider> {
    // Copied on each call: the captured settings are const here and stay keyless for the next
    // call.
    llm::ProviderSettings now = settings;
    // Once there is no configuration, the provider is built without a key.
    if (auto config = current_config()) now.api_key = config::provider_api_key(*config, id);
    return VELUMI_TRY_VALUE(llm::create_provider(id, std::move(now)));
  };
  return llm::provider_translator(std::move(provider_for_request), target.model_id);
}

std::vector<llm::LlmProviderCatalog> provider_catalog(const config::AppConfig& config,
                                                      const std::shared_ptr<runtime::RuntimeManager>& runtime) {
  const auto client = http_client(config, runtime);
  return llm::provider_catalog(
      [&](std::string_view id) { return config::provider_settings(config, client, id); });
}

}  // namespace velumi::app
