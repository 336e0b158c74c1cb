/*
 * Looks up a provider's entry in the configuration and turns it into the settings for a client,
 * leaving the key and base URL unset when no entry matches.
 */
#include "app/config/provider_settings.h"

namespace velumi::app::config {
namespace {

const ProviderConfig* find_entry(const AppConfig& config, std::string_view provider_id) {
  for (const ProviderConfig& entry : config.providers)
    if (entry.id == provider_id) return &entry;
  return nullptr;
}

}  // namespace

std::optional<runtime::SecretText> provider_api_key(const AppConfig& config, std::string_view provider_id) {
  const ProviderConfig* entry = find_entry(config, provider_id);
  if (entry == nullptr) return std::nullopt;
  // This is a view into the entry's own key, so a SecretText is made from it before returning.
  auto key = entry->usable_api_key();
  return key ? std::optional<runtime::SecretText>(runtime::SecretText(*key)) : std::nullopt;
}

llm::ProviderSettings provider_settings(const AppConfig& config, std::shared_ptr<const runtime::HttpClient> client,
                                        std::string_view provider_id) {
  llm::ProviderSettings settings;
  settings.client = std::move(client);
  settings.api_key = provider_api_key(config, provider_id);
  // Looked up separately from the key, so an entry without a usable key still supplies its base
  // URL.
  if (const ProviderConfig* entry = find_entry(config, provider_id)) settings.base_url = entry->base_url;
  return settings;
}

}  // namespace velumi::app::config
