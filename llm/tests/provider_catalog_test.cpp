// The catalogue of online services: its rows, building provider objects,
// and the catalogue records with their configuration state and discovery.

#include <map>

#include "llm/providers/chat_completions_provider.h"
#include "llm/providers/reply_records.h"
#include "llm/tests/provider_test_support.h"

namespace velumi::llm {
namespace {

using ProviderCatalog = ProviderFixture;

// The order matters beyond this test: the tests below pick services out of the catalogue by
// position, such as 2 for claude, 6 for caiyun and 7 for openai-compatible. A service inserted in
// the middle shifts those indices.
TEST(ProviderCatalogRows, EightServicesInOrder) {
  struct Row {
    std::string_view id, name;
    std::size_t models;
    bool key, base;
  };
  const Row rows[] = {{"openai", "OpenAI", 24, true, false},          {"gemini", "Gemini", 17, true, false},
                      {"claude", "Claude", 10, true, false},          {"deepseek", "DeepSeek", 4, true, false},
                      {"deepl", "DeepL", 1, true, false},             {"google-translate", "Google Cloud Translation", 1, true, false},
                      {"caiyun", "Caiyun", 1, true, false},           {"openai-compatible", "OpenAI-compatible", 0, false, true}};
  // Fatal on purpose: the loop indexes the catalogue by the number of rows, so a shorter catalogue
  // would be read past its end.
  ASSERT_EQ(PROVIDER_CATALOG.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const ProviderDescriptor& d = PROVIDER_CATALOG[i];
    EXPECT_EQ(d.id, rows[i].id);
    EXPECT_EQ(d.name, rows[i].name);
    // Zero models for openai-compatible is a real expectation: its list comes from discovery, not
    // from the table.
    EXPECT_EQ(d.models.size(), rows[i].models) << d.id;
    EXPECT_EQ(d.requires_api_key, rows[i].key);
    EXPECT_EQ(d.requires_base_url, rows[i].base);
    // Both sides are booleans, so this and the next line check presence and absence at once: a
    // second service with a discovery function or its own language list fails here too.
    EXPECT_EQ(d.discover != nullptr, d.id == "openai-compatible");
    EXPECT_EQ(d.languages.has_value(), d.id == "caiyun");
    // Comparing addresses shows that the lookup hands out the table's own row, not a copy.
    EXPECT_EQ(find_provider(d.id), &d);
  }
  EXPECT_EQ(PROVIDER_CATALOG[0].models.front().id, "gpt-5.5");
  EXPECT_EQ(PROVIDER_CATALOG[0].models.back().name, "GPT-3.5 Turbo");
  EXPECT_EQ(PROVIDER_CATALOG[1].models[15].id, "gemma-4-31b-it");
  EXPECT_EQ(PROVIDER_CATALOG[2].models[7].name, "Claude Haiku 4.5 snapshot");
  EXPECT_EQ(PROVIDER_CATALOG[4].models.front().id, "mt");
  // The tags are compared in order. Their count, 17, comes back below as the number of languages
  // of caiyun's model.
  EXPECT_EQ(language_tags(*PROVIDER_CATALOG[6].languages),
            (std::vector<std::string>{"zh-CN", "en-US", "fr-FR", "pt-PT", "es-ES", "ja-JP", "tr-TR", "ru-RU", "ar-SA",
                                      "ko-KR", "th-TH", "it-IT", "de-DE", "vi-VN", "id-ID", "zh-TW", "pl-PL"}));
  // Ids match exactly: neither case nor surrounding space is forgiven.
  EXPECT_EQ(find_provider("OpenAI"), nullptr);
  EXPECT_EQ(find_provider(" openai"), nullptr);
}

TEST_F(ProviderCatalog, CreatingProviders) {
  struct Row {
    std::string_view id;
    std::optional<std::string> key, base;
    std::string_view error;  // empty: built
  };
  // An unknown id is quoted as given, hence the two spaces in the first message. A key of nothing
  // but white space counts as missing where a key is required, and U+3000 (three bytes in UTF-8)
  // is white space here, so an ASCII-only trim would fail the caiyun row. A blank base URL is an
  // error for openai-compatible, while deepl builds with one.
  const Row rows[] = {
      {" openai", "k", {}, "Unknown API provider:  openai"},
      {"OpenAI", "k", {}, "Unknown API provider: OpenAI"},
      {"openai", {}, {}, "api_key is required for openai"},
      {"openai", "   ", {}, "api_key is required for openai"},
      {"caiyun", "\xe3\x80\x80", {}, "api_key is required for caiyun"},  // ideographic space
      {"openai-compatible", {}, "   ", "base_url is required for openai-compatible"},
      {"openai-compatible", "k", {}, "base_url is required for openai-compatible"},
      {"openai-compatible", {}, "http://h", ""},
      {"openai-compatible", "   ", "http://h", ""},
      {"deepl", "k", "  ", ""},
      {"caiyun", "k", {}, ""},
  };
  for (const Row& row : rows) {
    auto provider = create_provider(row.id, settings(row.key, row.base));
    if (row.error.empty()) {
      // gtest evaluates the streamed operands only when the expectation fails, so error() is not
      // called on a provider that was built.
      EXPECT_TRUE(provider) << row.id << ": " << provider.error().to_string();
    } else {
      ASSERT_FALSE(provider) << row.id;
      EXPECT_EQ(provider.error().to_string(), row.error);
    }
  }
  // Constructors reached directly check the same.
  EXPECT_EQ(OpenAiProvider::create(settings("")).error().to_string(), "api_key is required for openai");

  // The key is stored trimmed. The casts are to references, so a provider of the wrong class
  // throws std::bad_cast instead of yielding null.
  auto openai = create_provider("openai", settings("  abc  "));
  EXPECT_EQ(dynamic_cast<const OpenAiProvider&>(**openai).api_key(), "abc");
  // The base URL loses its outer spaces but keeps its trailing slash.
  auto compatible = create_provider("openai-compatible", settings(std::nullopt, "  http://h/v1/  "));
  const auto& c = dynamic_cast<const OpenAiCompatibleProvider&>(**compatible);
  EXPECT_EQ(c.base_url(), "http://h/v1/");
  EXPECT_FALSE(c.api_key());
  // An optional key is kept as it came: two spaces stay two spaces, where openai would have
  // refused them as missing.
  compatible = create_provider("openai-compatible", settings("  ", "http://h"));
  EXPECT_EQ(dynamic_cast<const OpenAiCompatibleProvider&>(**compatible).api_key()->view(), "  ");
}

// With no settings at all the table's models are still listed, and the state is
// missing_configuration without an error text. Discovery must not run for openai-compatible
// either, which the empty request log shows.
TEST_F(ProviderCatalog, UnconfiguredProvidersListBuiltInModelsAndSendNothing) {
  auto catalog = provider_catalog([&](std::string_view) { return settings(std::nullopt); });
  ASSERT_EQ(catalog.size(), 8u);
  for (const LlmProviderCatalog& entry : catalog) {
    SCOPED_TRACE(entry.id);
    EXPECT_EQ(entry.status, LlmProviderCatalogStatus::missing_configuration);
    EXPECT_FALSE(entry.has_api_key);
    EXPECT_FALSE(entry.base_url);
    EXPECT_FALSE(entry.error);
    EXPECT_EQ(entry.models.size(), find_provider(entry.id)->models.size());
  }
  EXPECT_TRUE(server.requests().empty());
  const LlmCatalogModel& first = catalog[0].models[0];
  EXPECT_EQ(first.target, (LlmTarget{LlmTargetKind::provider, "gpt-5.5", "openai"}));
  EXPECT_EQ(first.name, "GPT-5.5");
  // Services without a language list of their own offer 42 languages; caiyun's model is narrowed
  // to the 17 of its descriptor.
  EXPECT_EQ(first.languages.size(), 42u);
  EXPECT_EQ(catalog[6].models[0].languages.size(), 17u);
  EXPECT_TRUE(catalog[7].models.empty());
}

TEST_F(ProviderCatalog, ConfiguredProvidersAndDiscovery) {
  // Service id to (key, base URL). The lambda below reads this map by reference on each call, so
  // editing an entry and calling list() again is enough to change the configuration.
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> configured;
  auto list = [&] {
    return provider_catalog([&](std::string_view id) {
      auto it = configured.find(std::string(id));
      return it == configured.end() ? settings(std::nullopt) : settings(it->second.first, it->second.second);
    });
  };
  server.on("GET", "/v1/models", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    // Five entries chosen for the clean-up: a repeated "b", a blank id, and "B " whose trailing
    // space is part of the id.
    r.send(200, R"({"object":"list","data":[{"id":"b"},{"id":"a","owned_by":"x"},{"id":"b"},{"id":"  "},{"id":"B "}]})");
  });
  configured["openai"] = {"  ", std::nullopt};
  // claude has no discovery function, so a key alone makes it ready, and the base URL is reported
  // back as configured.
  configured["claude"] = {"k", "http://unused"};
  configured["openai-compatible"] = {std::nullopt, " " + server.url() + "/v1/ "};
  auto catalog = list();
  EXPECT_EQ(catalog[0].status, LlmProviderCatalogStatus::missing_configuration);
  EXPECT_FALSE(catalog[0].has_api_key);
  EXPECT_EQ(catalog[2].status, LlmProviderCatalogStatus::ready);
  EXPECT_TRUE(catalog[2].has_api_key);
  EXPECT_EQ(catalog[2].base_url, "http://unused");
  ASSERT_EQ(catalog[7].status, LlmProviderCatalogStatus::ready) << catalog[7].error.value_or("");
  // The record shows the base URL untouched, spaces included, while the request further down went
  // to /v1/models: trimmed, and joined without a doubled slash.
  EXPECT_EQ(catalog[7].base_url, " " + server.url() + "/v1/ ");
  std::vector<std::string> ids;
  for (const auto& m : catalog[7].models) ids.push_back(m.target.model_id + "=" + m.name);
  // Sorted by bytes, so "B " (0x42) precedes "a" (0x61). The second "b" and the blank id are gone,
  // and the id doubles as the name.
  EXPECT_EQ(ids, (std::vector<std::string>{"B =B ", "a=a", "b=b"}));
  auto requests = server.requests();
  // One request for the whole catalogue: of the configured services, just openai-compatible asks
  // the server anything.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);

  struct Row {
    std::optional<std::string> key;
    std::string base;
    int status;
    std::string body;
    LlmProviderCatalogStatus state;
    std::string error;
  };
  // A base of "/" is not blank, so it passes as configured and discovery turns it down. An empty
  // base here stands for the fake server's URL. A reply lacking `data` fails at column 13, its
  // closing brace, where the absence becomes certain, while an empty `data` list is a valid answer
  // and leaves the service ready.
  const Row rows[] = {
      {{}, "   ", 200, "", LlmProviderCatalogStatus::missing_configuration, ""},
      {{}, "/", 200, "", LlmProviderCatalogStatus::discovery_failed, "OpenAI-compatible base URL is required"},
      {"K ", "", 401, "who?", LlmProviderCatalogStatus::discovery_failed,
       "openai-compatible API request failed (401 Unauthorized): who?"},
      {"K", "", 401, R"({"error":{"message":"invalid api key"}})", LlmProviderCatalogStatus::discovery_failed,
       "openai-compatible API request failed (401 Unauthorized): invalid api key"},
      {{}, "", 429, "", LlmProviderCatalogStatus::discovery_failed, "provider_quota_exceeded:openai-compatible"},
      {{}, "", 200, R"({"models":[]})", LlmProviderCatalogStatus::discovery_failed,
       "failed to decode the reply body as JSON: missing field `data` at line 1 column 13"},
      {{}, "", 200, R"({"data":[]})", LlmProviderCatalogStatus::ready, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body + row.error);
    // The header check below reads request 0, which has to belong to this row.
    server.clear_log();
    answer("/models", row.status, row.body);
    configured["openai-compatible"] = {row.key, row.base.empty() ? server.url() : row.base};
    // Copied, because the vector returned by list() is gone at the end of the statement.
    const LlmProviderCatalog entry = list()[7];
    EXPECT_EQ(entry.status, row.state);
    EXPECT_EQ(entry.error.value_or(""), row.error);
    EXPECT_TRUE(entry.models.empty());
    // The key goes out as configured: "K " gives "Bearer K " with its trailing space.
    if (row.key) { EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + *row.key); }
  }
  EXPECT_EQ(provider_catalog_entry("nope", settings("k")).error().to_string(), "Unknown API provider: nope");
}

}  // namespace
}  // namespace velumi::llm

namespace velumi::llm {
namespace {

TEST(ReplyRecords, StrictReadersNameTheirRecords) {
  // Steps run from the outermost record inwards, each naming a record and the field to follow:
  // data of ModelsResponse, then id of each ModelEntry.
  const std::initializer_list<RecordStep> models = {{"ModelsResponse", "data"}, {"ModelEntry", "id"}};
  struct Row {
    std::string_view body;
    std::string_view expected;  // the texts joined by "|", or the reader's message
  };
  // A record may be an object or an array of its fields by position, so ["b"] is an entry with id
  // "b". Unknown fields are ignored, repeated ones are not. Columns count from 1 and mark where
  // the reader gave up: in {"data":[],"data":[]} the second name ends at column 17.
  const Row rows[] = {
      {R"({"data":[{"id":"a","x":[1]},["b"]],"more":{}})", "a|b"},
      {R"([[{"id":"c"}]])", "c"},
      {R"([])", "invalid length 0, expected struct ModelsResponse with 1 element at line 1 column 2"},
      {R"({"data":[[]]})", "data[0]: invalid length 0, expected struct ModelEntry with 1 element at line 1 column 11"},
      {R"({"data":[5]})", "data[0]: invalid type: integer `5`, expected struct ModelEntry at line 1 column 10"},
      {R"("x")", R"(invalid type: string "x", expected struct ModelsResponse at line 1 column 3)"},
      {R"({"data":[],"data":[]})", "duplicate field `data` at line 1 column 17"},
      {R"({"data":[{}]})", "data[0]: missing field `id` at line 1 column 11"},
  };
  for (const Row& row : rows) {
    auto texts = read_text_list(row.body, models);
    std::string got;
    if (texts) {
      for (const std::string& t : *texts) got += (got.empty() ? "" : "|") + t;
    } else {
      got = texts.error().to_string();
    }
    EXPECT_EQ(got, row.expected) << row.body;
  }
}

}  // namespace
}  // namespace velumi::llm
