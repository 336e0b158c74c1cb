/*
 * Holds the table of known providers and answers the questions asked of it: which provider an id
 * means, whether its settings suffice, how to build it and which models it offers. Construction
 * goes from `create_provider` through the table's `create` pointer to the provider class. Listing
 * goes through `provider_catalog`, which asks for settings provider by provider and uses either
 * the built-in models or the `discover` function. Both paths share `has_usable_key`, so they agree
 * on what counts as a configured key.
 */
#include "llm/providers/provider_catalog.h"

#include "base/text/unicode_trim.h"
#include "llm/providers/caiyun_provider.h"
#include "llm/providers/chat_completions_provider.h"
#include "llm/providers/claude_provider.h"
#include "llm/providers/deepl_provider.h"
#include "llm/providers/gemini_provider.h"
#include "llm/providers/google_translate_provider.h"
#include "llm/providers/model_discovery.h"

namespace velumi::llm {
namespace {

// The first text is the model's id, the second its display name. The order here is kept all the
// way into the catalog.
constexpr CatalogModel kOpenAiModels[] = {
    {"gpt-5.5", "GPT-5.5"},
    {"gpt-5.4", "GPT-5.4"},
    {"gpt-5.4-mini", "GPT-5.4 mini"},
    {"gpt-5.4-nano", "GPT-5.4 nano"},
    {"gpt-5.2", "GPT-5.2"},
    {"gpt-5.1", "GPT-5.1"},
    {"gpt-5", "GPT-5"},
    {"gpt-5-mini", "GPT-5 mini"},
    {"gpt-5-nano", "GPT-5 nano"},
    {"gpt-5-chat-latest", "GPT-5 Chat latest"},
    {"gpt-4.1", "GPT-4.1"},
    {"gpt-4.1-mini", "GPT-4.1 mini"},
    {"gpt-4.1-nano", "GPT-4.1 nano"},
    {"o3", "o3"},
    {"o4-mini", "o4-mini"},
    {"o3-mini", "o3-mini"},
    {"o1", "o1"},
    {"o1-mini", "o1-mini"},
    {"o1-preview", "o1 preview"},
    {"gpt-4o", "GPT-4o"},
    {"gpt-4o-mini", "GPT-4o mini"},
    {"gpt-4-turbo", "GPT-4 Turbo"},
    {"gpt-4", "GPT-4"},
    {"gpt-3.5-turbo", "GPT-3.5 Turbo"},
};

constexpr CatalogModel kGeminiModels[] = {
    {"gemini-flash-lite-latest", "Gemini Flash-Lite Latest"},
    {"gemini-flash-latest", "Gemini Flash Latest"},
    {"gemini-pro-latest", "Gemini Pro Latest"},
    {"gemini-3.5-flash", "Gemini 3.5 Flash"},
    {"gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview"},
    {"gemini-3.1-pro-preview-customtools", "Gemini 3.1 Pro Preview Custom Tools"},
    {"gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite"},
    {"gemini-3-flash-preview", "Gemini 3 Flash Preview"},
    {"gemini-2.5-pro", "Gemini 2.5 Pro"},
    {"gemini-2.5-flash", "Gemini 2.5 Flash"},
    {"gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite"},
    {"gemini-2.0-flash", "Gemini 2.0 Flash"},
    {"gemini-2.0-flash-001", "Gemini 2.0 Flash 001"},
    {"gemini-2.0-flash-lite", "Gemini 2.0 Flash-Lite"},
    {"gemini-2.0-flash-lite-001", "Gemini 2.0 Flash-Lite 001"},
    {"gemma-4-31b-it", "Gemma 4 31B"},
    {"gemma-4-26b-a4b-it", "Gemma 4 26B"},
};

constexpr CatalogModel kClaudeModels[] = {
    {"claude-opus-4-7", "Claude Opus 4.7"},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6"},
    {"claude-haiku-4-5", "Claude Haiku 4.5"},
    {"claude-opus-4-6", "Claude Opus 4.6"},
    {"claude-opus-4-5-20251101", "Claude Opus 4.5"},
    {"claude-opus-4-1-20250805", "Claude Opus 4.1"},
    {"claude-sonnet-4-5-20250929", "Claude Sonnet 4.5"},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5 snapshot"},
    {"claude-opus-4-20250514", "Claude Opus 4 (deprecated)"},
    {"claude-sonnet-4-20250514", "Claude Sonnet 4 (deprecated)"},
};

constexpr CatalogModel kDeepSeekModels[] = {
    {"deepseek-v4-flash", "DeepSeek V4 Flash"},
    {"deepseek-v4-pro", "DeepSeek V4 Pro"},
    {"deepseek-chat", "DeepSeek Chat"},
    {"deepseek-reasoner", "DeepSeek Reasoner"},
};

// DeepL, Google Cloud Translation and Caiyun: one machine-translation "model".
constexpr CatalogModel kMachineTranslation[] = {{"mt", "Machine Translation"}};

// Copies the constant table into owning strings, the same form that discovery returns. A provider
// with no built-in models gives an empty list.
std::vector<ProviderModel> builtin_models(const ProviderDescriptor& provider) {
  std::vector<ProviderModel> models;
  models.reserve(provider.models.size());
  for (const CatalogModel& model : provider.models) models.push_back({std::string(model.id), std::string(model.name)});
  return models;
}

}  // namespace

// The order of the rows is the order of the catalog. A row holds the languages (`nullopt` means
// all of them), the built-in models, the discovery function or null, the id, the display name, the
// factory, and whether a key and a base URL are required. The array size is fixed at 8, so adding
// a provider means changing it here and in the declaration.
const std::array<ProviderDescriptor, 8> PROVIDER_CATALOG = {{
    {std::nullopt, kOpenAiModels, nullptr, "openai", "OpenAI", &OpenAiProvider::create, true, false},
    {std::nullopt, kGeminiModels, nullptr, "gemini", "Gemini", &GeminiProvider::create, true, false},
    {std::nullopt, kClaudeModels, nullptr, "claude", "Claude", &ClaudeProvider::create, true, false},
    {std::nullopt, kDeepSeekModels, nullptr, "deepseek", "DeepSeek", &DeepSeekProvider::create, true, false},
    {std::nullopt, kMachineTranslation, nullptr, "deepl", "DeepL", &DeeplProvider::create, true, false},
    {std::nullopt, kMachineTranslation, nullptr, "google-translate", "Google Cloud Translation",
     &GoogleTranslateProvider::create, true, false},
    {std::span<const Language>(CAIYUN_LANGUAGES), kMachineTranslation, nullptr, "caiyun", "Caiyun",
     &CaiyunProvider::create, true, false},
    {std::nullopt, {}, &discover_compatible_models, "openai-compatible", "OpenAI-compatible",
     &OpenAiCompatibleProvider::create, false, true},
}};

// A key made only of white space counts as absent, the same as no key at all.
bool has_usable_key(const std::optional<runtime::SecretText>& key) {
  return key && !trim_unicode_whitespace(key->view()).empty();
}

// Returns a trimmed copy, so a key pasted as ` abc ` is stored as `abc`. The check comes first
// because `key->view()` needs a key to be present.
Result<runtime::SecretText> required_api_key(const std::optional<runtime::SecretText>& key, std::string_view id) {
  if (!has_usable_key(key)) return fail("api_key is required for {}", id);
  return runtime::SecretText(trim_unicode_whitespace(key->view()));
}

// The match is exact, so `OpenAI` does not find `openai`. The pointer refers to the global table
// and needs no freeing; null means an unknown id.
const ProviderDescriptor* find_provider(std::string_view id) {
  for (const ProviderDescriptor& provider : PROVIDER_CATALOG)
    if (provider.id == id) return &provider;
  return nullptr;
}

// Looks up the provider, checks its required settings and only then hands them to its factory. The
// table's flags decide what is required, so for `openai-compatible` a missing key passes but a
// missing base URL does not.
Result<std::unique_ptr<TranslationProvider>> create_provider(std::string_view id, ProviderSettings settings) {
  const ProviderDescriptor* provider = find_provider(id);
  if (!provider) return fail("Unknown API provider: {}", id);
  // Gives the same text as `required_api_key`, so the caller sees one message whichever check
  // refuses the key.
  if (provider->requires_api_key && !has_usable_key(settings.api_key))
    return fail("api_key is required for {}", provider->id);
  if (provider->requires_base_url && (!settings.base_url || trim_unicode_whitespace(*settings.base_url).empty()))
    return fail("base_url is required for {}", provider->id);
  return provider->create(std::move(settings));
}

// Lists the models of one provider. Only a provider with a `discover` function uses the settings
// and may contact a server; for the others the built-in list is returned even without a key.
Result<std::vector<ProviderModel>> provider_catalog_entry(std::string_view id, ProviderSettings settings,
                                                          const sync::CancellationToken& cancel) {
  const ProviderDescriptor* provider = find_provider(id);
  if (!provider) return fail("Unknown API provider: {}", id);
  if (provider->discover) return provider->discover(std::move(settings), cancel);
  return builtin_models(*provider);
}

// Joins the provider's id to each model, so that a catalog entry names its full target. The
// languages belong to the provider, not the model: Caiyun's entries carry its own short list,
// while a provider without one gets every language.
std::vector<LlmCatalogModel> provider_models_to_catalog(const ProviderDescriptor& provider,
                                                        std::span<const ProviderModel> models) {
  // Built once and shared by every model's record.
  const SharedTexts languages =
      language_tags(provider.languages ? *provider.languages : std::span<const Language>(Language::all()));
  std::vector<LlmCatalogModel> out;
  out.reserve(models.size());
  for (const ProviderModel& model : models)
    out.push_back({LlmTarget{LlmTargetKind::provider, model.id, std::string(provider.id)}, model.name, languages});
  return out;
}

// Builds one entry for each row of the table, in table order. A failed discovery is recorded in
// its own entry and does not stop the loop, so the caller still gets the other providers.
// Discovery runs inside the loop, one request at a time, and a slow server delays the entries
// after it.
std::vector<LlmProviderCatalog> provider_catalog(const std::function<ProviderSettings(std::string_view id)>& settings_for,
                                                 const sync::CancellationToken& cancel) {
  std::vector<LlmProviderCatalog> catalog;
  catalog.reserve(PROVIDER_CATALOG.size());
  for (const ProviderDescriptor& provider : PROVIDER_CATALOG) {
    ProviderSettings settings = settings_for(provider.id);
    // The key itself stays out of the entry, which says only whether a usable one exists. The base
    // URL is copied as configured, before the settings are moved away below.
    LlmProviderCatalog entry{.id = std::string(provider.id),
                             .name = std::string(provider.name),
                             .requires_api_key = provider.requires_api_key,
                             .requires_base_url = provider.requires_base_url,
                             .has_api_key = has_usable_key(settings.api_key),
                             .base_url = settings.base_url,
                             .status = LlmProviderCatalogStatus::ready,
                             .error = std::nullopt,
                             .models = {}};
    // Worked out here because `settings` may be moved into the discovery call further down.
    const bool has_base_url = settings.base_url && !trim_unicode_whitespace(*settings.base_url).empty();
    // Only what the provider requires can be missing: `openai` without a key is,
    // `openai-compatible` without a key is not.
    const bool missing =
        (provider.requires_api_key && !entry.has_api_key) || (provider.requires_base_url && !has_base_url);
    // Missing settings are handled before discovery so that no request goes out without them.
    // `deepseek` without a key still lists its four models, marked as missing configuration; with
    // a key it stays `ready`, which does not mean the key was tried.
    if (missing || !provider.discover) {
      if (missing) entry.status = LlmProviderCatalogStatus::missing_configuration;
      // Nothing is sent: the built-in list (none for a discovered provider).
      entry.models = provider_models_to_catalog(provider, builtin_models(provider));
    } else if (auto models = provider_catalog_entry(provider.id, std::move(settings), cancel)) {
      // An empty answer from the server is still a success: the entry stays `ready` with no
      // models.
      entry.models = provider_models_to_catalog(provider, *models);
    } else {
      // The model list stays empty here, and the error text tells this case apart from a server
      // that offers nothing.
      entry.status = LlmProviderCatalogStatus::discovery_failed;
      entry.error = models.error().to_string();
    }
    catalog.push_back(std::move(entry));
  }
  return catalog;
}

}  // namespace velumi::llm
