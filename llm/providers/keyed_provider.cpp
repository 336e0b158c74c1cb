/*
 * Fills the fields shared by key-based providers; the key is checked first, so a missing one
 * leaves all three untouched.
 */
#include "llm/providers/keyed_provider.h"

#include "llm/providers/provider_catalog.h"

namespace velumi::llm {

Result<void> KeyedProvider::take_settings(ProviderSettings& settings, std::string_view id, std::string origin) {
  api_key_ = VELUMI_TRY_VALUE(required_api_key(settings.api_key, id));
  client_ = std::move(settings.client);
  endpoint_ = std::move(origin);
  return {};
}

}  // namespace velumi::llm
