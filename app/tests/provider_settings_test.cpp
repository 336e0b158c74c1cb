// Provider settings taken from the configuration: the first entry of an id
// counts, and the redaction placeholder or a blank key is never a key.

#include <gtest/gtest.h>

#include "app/config/provider_settings.h"
#include "llm/providers/provider_catalog.h"

namespace velumi::app::config {
namespace {

ProviderConfig entry(std::string id, std::optional<std::string> key, std::optional<std::string> base) {
  ProviderConfig p;
  p.id = std::move(id);
  if (key) p.api_key = runtime::SecretText(*key);
  p.base_url = std::move(base);
  return p;
}

TEST(ProviderSettings, FirstEntryOfAnIdWithoutPlaceholderKeys) {
  AppConfig config = AppConfig::defaults();
  config.providers = {entry("claude", "first", " http://a "), entry("claude", "second", "http://b"),
                      entry("openai", std::string(redacted_key), std::nullopt), entry("gemini", "  ", "x"),
                      entry("Deepl", "k", std::nullopt)};
  auto claude = provider_settings(config, nullptr, "claude");
  EXPECT_EQ(claude.api_key->view(), "first");
  EXPECT_EQ(claude.base_url, " http://a ");
  EXPECT_FALSE(provider_settings(config, nullptr, "openai").api_key);
  auto gemini = provider_settings(config, nullptr, "gemini");
  EXPECT_FALSE(gemini.api_key);
  EXPECT_EQ(gemini.base_url, "x");
  auto deepl = provider_settings(config, nullptr, "deepl");
  EXPECT_FALSE(deepl.api_key);
  EXPECT_FALSE(deepl.base_url);

  // The catalogue sees the same: only the first claude entry, no usable openai key.
  auto catalog = llm::provider_catalog([&](std::string_view id) { return provider_settings(config, nullptr, id); });
  EXPECT_EQ(catalog[0].status, llm::LlmProviderCatalogStatus::missing_configuration);
  EXPECT_EQ(catalog[2].status, llm::LlmProviderCatalogStatus::ready);
  EXPECT_EQ(catalog[2].base_url, " http://a ");
  EXPECT_EQ(llm::create_provider("openai", provider_settings(config, nullptr, "openai")).error().to_string(),
            "api_key is required for openai");
}

}  // namespace
}  // namespace velumi::app::config
