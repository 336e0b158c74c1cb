#pragma once
// Online translation providers as the language-model routes meet them: the
// translator a provider target selects, and the providers' entries of the
// catalogue. This is where the providers plug into the application; until
// they are built, every provider id is unknown and the catalogue lists none.
//
//   auto current_config = [&app] { return app.config(); };
//   auto provider = VELUMI_TRY_VALUE(create_provider_translator(current_config, target, app.runtime()));
//   app.llm()->select_provider(target, std::move(provider));

#include <functional>
#include <memory>
#include <vector>

#include "app/config/app_config.h"
#include "base/error/error.h"
#include "llm/catalog/llm_provider_catalog.h"
#include "llm/catalog/llm_target.h"
#include "llm/manager/translator.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::app {

// The running configuration as it stands now; null once there is none.
using CurrentConfig = std::function<std::shared_ptr<const config::AppConfig>()>;

// The translator of a provider target (its `provider_id` present), built
// from the configuration's entry for that id and the runtime's HTTP client
// (`runtime` may be null in tests). Fails with "Unknown API provider: {}"
// for an id no provider has, or with the provider's own refusal (a missing
// key or base URL). The base URL is taken now; the key is read from
// `current_config` for every request, so a replaced key is sent from the
// next request on and a removed one never again (a provider that needs a
// key then fails the request with "api_key is required for {}").
Result<std::unique_ptr<llm::Translator>> create_provider_translator(
    CurrentConfig current_config, const llm::LlmTarget& target,
    const std::shared_ptr<runtime::RuntimeManager>& runtime);

// One entry per provider, in table order, with what `config` supplies;
// may ask a configured OpenAI-compatible server for its models. Never fails.
std::vector<llm::LlmProviderCatalog> provider_catalog(const config::AppConfig& config,
                                                      const std::shared_ptr<runtime::RuntimeManager>& runtime);

}  // namespace velumi::app
