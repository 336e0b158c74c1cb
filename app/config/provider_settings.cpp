#include "app/config/provider_settings.h"

namespace velumi::app::config {

llm::ProviderSettings provider_settings(const AppConfig& config, std::shared_ptr<const runtime::HttpClient> client,
                                        std::string_view provider_id) {
  llm::ProviderSettings settings;
  settings.client = std::move(client);
  for (const ProviderConfig& entry : config.providers) {
    if (entry.id != provider_id) continue;
    if (auto key = entry.usable_api_key()) settings.api_key = runtime::SecretText(*key);
    settings.base_url = entry.base_url;
    break;
  }
  return settings;
}

}  // namespace velumi::app::config
