#pragma once
// The settings an online translation provider is built from, taken from the
// configuration: the first providers entry whose id equals `provider_id`
// byte for byte gives its key and base URL (both absent without one). The
// "[REDACTED]" placeholder of a key the credential store did not supply is
// never a key, and neither is a blank one.

#include <memory>
#include <optional>
#include <string_view>

#include "app/config/app_config.h"
#include "llm/providers/translation_provider.h"
#include "runtime/http/http_client.h"

namespace velumi::app::config {

// The key of the first entry for `provider_id`, or none.
std::optional<runtime::SecretText> provider_api_key(const AppConfig& config, std::string_view provider_id);

llm::ProviderSettings provider_settings(const AppConfig& config, std::shared_ptr<const runtime::HttpClient> client,
                                        std::string_view provider_id);

}  // namespace velumi::app::config
