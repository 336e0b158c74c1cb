#pragma once
// One online provider in the language-model catalogue: its table row, what
// the configuration supplies for it and the models a user can select.
// Wire members "id", "name", "requiresApiKey", "requiresBaseUrl",
// "hasApiKey", "baseUrl", "status", "error", "models".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/catalog/llm_catalog_model.h"

namespace velumi::llm {

// "ready", "missing_configuration", "discovery_failed".
enum class LlmProviderCatalogStatus : std::uint8_t { ready, missing_configuration, discovery_failed };

struct LlmProviderCatalog {
  std::string id;
  std::string name;
  bool requires_api_key = false;
  bool requires_base_url = false;
  bool has_api_key = false;
  std::optional<std::string> base_url;  // as configured
  LlmProviderCatalogStatus status = LlmProviderCatalogStatus::ready;
  std::optional<std::string> error;  // discovery_failed only
  std::vector<LlmCatalogModel> models;
  bool operator==(const LlmProviderCatalog&) const = default;
};

}  // namespace velumi::llm
