#pragma once
// The fixed catalogue of the eight online translation services: what each
// is called, its built-in models (or how its models are discovered), its
// target languages, what it needs configured, and how its object is built.
//
//   auto provider = create_provider("openai", settings);   // or an error
//   auto text = (*provider)->translate("[1]こんにちは", Language::english, "gpt-4o", {}, cancel);

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/cancellation_token.h"
#include "llm/catalog/language.h"
#include "llm/catalog/llm_catalog_model.h"
#include "llm/catalog/llm_provider_catalog.h"
#include "llm/providers/translation_provider.h"

namespace velumi::llm {

// A built-in model of the catalogue.
struct CatalogModel {
  std::string_view id;
  std::string_view name;
};

using ProviderConstructor = Result<std::unique_ptr<TranslationProvider>> (*)(ProviderSettings settings);
using ModelDiscovery = Result<std::vector<ProviderModel>> (*)(ProviderSettings settings,
                                                              const sync::CancellationToken& cancel);

struct ProviderDescriptor {
  std::optional<std::span<const Language>> languages;  // all 42 when absent
  std::span<const CatalogModel> models;  // the built-in list; empty when `discover` is set
  ModelDiscovery discover = nullptr;     // asks the provider's endpoint for its models
  std::string_view id;                   // "openai", …: configuration, requests, error texts
  std::string_view name;                 // display name
  ProviderConstructor create = nullptr;
  bool requires_api_key = false;
  bool requires_base_url = false;
};

// The eight services in catalogue order (also the order of the catalogue reply).
extern const std::array<ProviderDescriptor, 8> PROVIDER_CATALOG;

// The descriptor whose id equals `id` byte for byte.
const ProviderDescriptor* find_provider(std::string_view id);

// "Unknown API provider: {}", "api_key is required for {}", "base_url is
// required for {}", or the provider object.
Result<std::unique_ptr<TranslationProvider>> create_provider(std::string_view id, ProviderSettings settings);

// One provider's models: a copy of the built-in list, or the discovery's
// result (blocking; the one call here that sends a request).
Result<std::vector<ProviderModel>> provider_catalog_entry(std::string_view id, ProviderSettings settings,
                                                          const sync::CancellationToken& cancel = {});

// The catalogue records of a provider's models, in their order: each a
// provider target of the model, its name and the provider's language tags.
std::vector<LlmCatalogModel> provider_models_to_catalog(const ProviderDescriptor& provider,
                                                        std::span<const ProviderModel> models);

// The eight catalogue records with their configuration state. `settings_for`
// gives the configured settings of a provider id (`provider_settings`); only
// a configured OpenAI-compatible provider is asked for its models. Never fails.
std::vector<LlmProviderCatalog> provider_catalog(const std::function<ProviderSettings(std::string_view id)>& settings_for,
                                                 const sync::CancellationToken& cancel = {});

// True when `key` is present and not blank.
bool has_usable_key(const std::optional<runtime::SecretText>& key);
// The key trimmed of white space, or "api_key is required for {id}" when
// it is absent or blank: what each key-based constructor checks first.
Result<runtime::SecretText> required_api_key(const std::optional<runtime::SecretText>& key, std::string_view id);

}  // namespace velumi::llm
