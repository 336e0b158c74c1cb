// Configuration patches and keeping the credential store in line with the
// record's keys; one round trip through a real keyring.

#include <functional>

#include "app/config/app_config.h"
#include "app/tests/config_test_support.h"
#include "base/tests/missing_environment.h"
#include "runtime/secrets/memory_secret_store.h"
#include "runtime/secrets/testing/private_keyring.h"

namespace velumi::app::config {
namespace {

using runtime::MemorySecretStore;
using runtime::SecretText;

// Checks how a configuration patch changes the record and what the following sync asks of a
// credential store. The table test patches a fresh copy of one starting record, compares the
// providers, then syncs into an empty in-memory store and compares its journal. Further tests
// cover the other settings, the repair of pipeline stages, and a sync that fails part way. The
// last pair uses a real keyring: the outer test starts the disabled one in a private session,
// where patch, sync, save and load run in that order.
SecretText secret(std::string_view text) { return SecretText{text}; }

// The record every row starts from, and the store beside it.
AppConfig current() {
  // Two entries share the id "openai" but differ in URL and key, so a result shows which of them a
  // lookup by id picked. "deepl" has neither value, which covers the case of nothing to keep.
  AppConfig config = AppConfig::defaults();
  config.providers.push_back({"openai", std::string("https://api.openai.com"), secret("sk-test-7f3a9c")});
  config.providers.push_back({"deepl", std::nullopt, std::nullopt});
  config.providers.push_back({"openai", std::string("https://second"), secret("sk-live-b4d1e2")});
  return config;
}

// An argument left out stays absent in the patch, which is not the same as an empty string: absent
// keeps the old value, while "" replaces the URL or clears the key.
ProviderPatch provider(std::string id, std::optional<std::string> base_url = std::nullopt,
                       std::optional<std::string_view> key = std::nullopt) {
  ProviderPatch p;
  p.id = std::move(id);
  p.base_url = std::move(base_url);
  if (key) p.api_key = secret(*key);
  return p;
}

// Keys are plain text here so that rows can spell them out; an empty optional means the provider
// must have no key at all, not an empty one.
struct Expected {
  std::string id;
  std::optional<std::string> base_url;
  std::optional<std::string> key;
};

TEST(ConfigPatch, AppliesTheProviderKeyRulesAndSyncsTheStore) {
  struct Row {
    const char* name;
    std::function<ConfigPatch()> patch;
    std::vector<Expected> providers;
    std::vector<std::string> store_journal;  // what the sync asks of the store
  };
  const std::vector<Row> rows = {
      {"readTimeout alone",
       [] {
         // With no provider list in the patch the list stays as it is, yet the sync still walks
         // all three entries. Both "openai" entries lead to the same store name, so that name is
         // set twice.
         ConfigPatch p;
         p.http = HttpConfigPatch{.read_timeout = 42};
         return p;
       },
       {{"openai", "https://api.openai.com", "sk-test-7f3a9c"}, {"deepl", {}, {}}, {"openai", "https://second", "sk-live-b4d1e2"}},
       {"set llm_provider_api_key_openai", "remove llm_provider_api_key_deepl", "set llm_provider_api_key_openai"}},
      {"empty list removes every provider and the sync touches nothing",
       [] {
         ConfigPatch p;
         // The list is present but empty, unlike a patch without one, so it replaces the old list
         // with nothing. The sync visits only providers still in the record, hence the empty
         // journal.
         p.providers.emplace();
         return p;
       },
       {},
       {}},
      {"no apiKey keeps the key of an existing id; a new id gets none",
       [] {
         ConfigPatch p;
         p.providers = std::vector<ProviderPatch>{};
         // Neither entry carries a URL or key. "openai" finds an old entry and inherits both;
         // "claude" finds none, and the sync still asks for a removal because it has no key.
         p.providers->push_back(provider("openai"));
         p.providers->push_back(provider("claude"));
         return p;
       },
       {{"openai", "https://api.openai.com", "sk-test-7f3a9c"}, {"claude", {}, {}}},
       {"set llm_provider_api_key_openai", "remove llm_provider_api_key_claude"}},
      {"the placeholder keeps the key, or gives none where there was none",
       [] {
         ConfigPatch p;
         p.providers = std::vector<ProviderPatch>{};
         p.providers->push_back(provider("openai", std::nullopt, "[REDACTED]"));
         // "deepl" had no key, so the placeholder must not end up in the record as if it were one.
         p.providers->push_back(provider("deepl", std::nullopt, "[REDACTED]"));
         return p;
       },
       {{"openai", "https://api.openai.com", "sk-test-7f3a9c"}, {"deepl", {}, {}}},
       {"set llm_provider_api_key_openai", "remove llm_provider_api_key_deepl"}},
      {"the placeholder in lower case is a new key",
       [] {
         ConfigPatch p;
         p.providers = std::vector<ProviderPatch>{};
         // The placeholder is matched by exact case, so this text goes through as an ordinary key
         // and is set in the store.
         p.providers->push_back(provider("deepl", std::nullopt, "[redacted]"));
         return p;
       },
       {{"deepl", {}, "[redacted]"}},
       {"set llm_provider_api_key_deepl"}},
      {"an empty key clears; a blank key stays but the store entry goes",
       [] {
         ConfigPatch p;
         p.providers = std::vector<ProviderPatch>{};
         // The empty key becomes an absent one. The three blanks below remain in the record, but
         // the sync treats them as no key and asks for a removal. The URL was not given, so
         // "openai" keeps its own.
         p.providers->push_back(provider("openai", std::nullopt, ""));
         p.providers->push_back(provider("deepl", std::nullopt, "   "));
         return p;
       },
       {{"openai", "https://api.openai.com", {}}, {"deepl", {}, "   "}},
       {"remove llm_provider_api_key_openai", "remove llm_provider_api_key_deepl"}},
      {"a new key is stored untrimmed; baseUrl given replaces, an empty one stays empty",
       [] {
         ConfigPatch p;
         p.providers = std::vector<ProviderPatch>{};
         p.providers->push_back(provider("openai", std::string(""), " sk-live-b4d1e2 "));
         return p;
       },
       {{"openai", "", " sk-live-b4d1e2 "}},
       {"set llm_provider_api_key_openai"}},
      {"an id that changes loses its base URL and key",
       [] {
         ConfigPatch p;
         p.providers = std::vector<ProviderPatch>{};
         // Ids are matched with case, so "OpenAI" is a new provider. The removal names the new id;
         // the entry under the old id is not touched.
         p.providers->push_back(provider("OpenAI"));
         return p;
       },
       {{"OpenAI", {}, {}}},
       {"remove llm_provider_api_key_OpenAI"}},
      {"two entries with one id both take the first old entry's values",
       [] {
         ConfigPatch p;
         p.providers = std::vector<ProviderPatch>{};
         p.providers->push_back(provider("openai"));
         p.providers->push_back(provider("openai"));
         return p;
       },
       {{"openai", "https://api.openai.com", "sk-test-7f3a9c"}, {"openai", "https://api.openai.com", "sk-test-7f3a9c"}},
       {"set llm_provider_api_key_openai", "set llm_provider_api_key_openai"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppConfig config = current();
    config.apply_patch(row.patch());
    // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(config.providers.size(), row.providers.size());
    for (std::size_t i = 0; i < row.providers.size(); ++i) {
      const ProviderConfig& got = config.providers[i];
      EXPECT_EQ(got.id, row.providers[i].id);
      EXPECT_EQ(got.base_url, row.providers[i].base_url);
      EXPECT_EQ(got.api_key.has_value(), row.providers[i].key.has_value());
      // Compared inside EXPECT_TRUE, which reports the expression on failure, not the two operands
      // as EXPECT_EQ would.
      if (got.api_key && row.providers[i].key) { EXPECT_TRUE(*got.api_key == *row.providers[i].key); }
    }
    // A new store for each row keeps the journal to this row's calls. It starts empty, so the rows
    // with removals also show that removing a missing entry succeeds.
    MemorySecretStore store;
    ASSERT_TRUE(config.sync_provider_secrets(store));
    EXPECT_EQ(store.journal(), row.store_journal);
  }
}

TEST(ConfigPatch, ReplacesSettingsAndRepairsStages) {
  // The sink has to be in place before the second patch below, whose warning is checked at the
  // end.
  auto logs = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(logs);
  AppConfig config = current();
  ConfigPatch patch;
  patch.data = DataConfigPatch{std::string("")};
  // The read timeout is left out and keeps its default of 300, which gives {1, 300, 0}; zero
  // retries is a given value, not an absent one.
  patch.http = HttpConfigPatch{.connect_timeout = 1, .max_retries = 0};
  patch.pipeline = PipelineConfigPatch{.ocr = std::string("manga-ocr")};
  // The return value tells whether a stage had to be repaired, not whether the patch altered
  // anything: four settings change here and it is still false.
  EXPECT_FALSE(config.apply_patch(patch)) << "a fit engine is no change";
  EXPECT_EQ(config.data.path, "");
  EXPECT_EQ(config.http, (HttpConfig{1, 300, 0}));
  EXPECT_EQ(config.pipeline.ocr, "manga-ocr");
  EXPECT_EQ(config.providers.size(), 3u) << "no providers member: the list is untouched";

  ConfigPatch unfit;
  // "anime-text" is used elsewhere as a detector and is not accepted for OCR. The stage falls back
  // to the default, not to the "manga-ocr" set just before. The renderer only has a leading space,
  // which is trimmed.
  unfit.pipeline = PipelineConfigPatch{.ocr = std::string("anime-text"), .renderer = std::string(" velumi-renderer")};
  EXPECT_TRUE(config.apply_patch(unfit));
  EXPECT_EQ(config.pipeline.ocr, "paddle-ocr-vl-1.6");
  EXPECT_EQ(config.pipeline.renderer, "velumi-renderer");
  EXPECT_TRUE(logs->contains(log::Level::warn, "invalid pipeline engine in config; resetting to default"));
}

TEST(ConfigSync, LeavesPlaceholdersAloneAndStopsAtTheFirstFailure) {
  AppConfig config = AppConfig::defaults();
  // Order matters: the sync goes through the list from the front, so "a" is written before the
  // injected failure at "b", and "c" comes after it.
  config.providers.push_back({"kept", std::nullopt, secret("[REDACTED]")});
  config.providers.push_back({"a", std::nullopt, secret("sk-test-7f3a9c")});
  config.providers.push_back({"b", std::nullopt, secret("sk-live-b4d1e2")});
  config.providers.push_back({"c", std::nullopt, std::nullopt});
  MemorySecretStore store;
  ASSERT_TRUE(store.set("llm_provider_api_key_kept", "sk-typed-c0ffee"));
  // "c" has no key, so a sync that reached it would remove this entry; finding "old" afterwards
  // proves that it stopped.
  ASSERT_TRUE(store.set("llm_provider_api_key_c", "old"));
  ASSERT_TRUE(store.set("llm_provider_api_key_gone", "old"));
  store.fail_on(MemorySecretStore::Operation::Set, "llm_provider_api_key_b");
  auto synced = config.sync_provider_secrets(store);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().to_string(),
            "failed to store the API key of provider `b` in the credential store: injected failure");
  auto entries = store.entries();
  // A placeholder in the record is neither written over the stored key nor taken as a reason to
  // remove it.
  EXPECT_EQ(entries.at("llm_provider_api_key_kept"), "sk-typed-c0ffee");
  EXPECT_EQ(entries.at("llm_provider_api_key_a"), "sk-test-7f3a9c") << "earlier writes stay";
  EXPECT_EQ(entries.at("llm_provider_api_key_c"), "old") << "later providers are not touched";
  EXPECT_EQ(entries.at("llm_provider_api_key_gone"), "old") << "entries of removed providers stay";
}

// --- the real keyring --------------------------------------------------------

using testing::ConfigFileTest;

TEST(ConfigKeyring, RoundTripsKeysThroughARealKeyring) {
  // The child is named by suite and test. Its DISABLED_ prefix keeps it out of ordinary runs, so
  // it runs only when asked for like this.
  auto run = runtime::testing::run_under_private_keyring("ConfigKeyringChild.DISABLED_RoundTrip");
  if (run.skipped) VELUMI_SKIP_MISSING_ENVIRONMENT() << run.skip_reason;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The exit code alone is not enough: a filter that matches no test also exits with 0.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  for (const std::string& key : testing::test_keys()) EXPECT_EQ(run.output.find(key), std::string::npos);
}

using ConfigKeyringChild = ConfigFileTest;

TEST_F(ConfigKeyringChild, DISABLED_RoundTrip) {
  // Must stay first and fatal, since everything after it writes to whatever system keyring the
  // session offers.
  ASSERT_TRUE(runtime::testing::in_private_keyring()) << "runs only inside the private keyring";
  // What a configuration route does: copy, patch, sync, save.
  AppConfig config = AppConfig::defaults();
  ConfigPatch patch;
  patch.providers = std::vector<ProviderPatch>{};
  patch.providers->push_back(provider("openai", std::nullopt, "sk-test-7f3a9c"));
  patch.providers->push_back(provider("deepl", std::string("https://api.deepl.com"), "sk-live-b4d1e2"));
  config.apply_patch(std::move(patch));
  // Sync comes before save because the file gets only the placeholder; the keys themselves survive
  // only in the store, from which the load takes them back.
  ASSERT_TRUE(config.sync_provider_secrets()) << "the system store";
  ASSERT_TRUE(config.save());

  auto loaded = AppConfig::load();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->providers.size(), 2u);
  EXPECT_EQ(loaded->providers[0].usable_api_key(), "sk-test-7f3a9c");
  EXPECT_EQ(loaded->providers[1].usable_api_key(), "sk-live-b4d1e2");
  EXPECT_EQ(loaded->providers[1].base_url, "https://api.deepl.com");

  // Clearing a key deletes its entry.
  ConfigPatch clear;
  clear.providers = std::vector<ProviderPatch>{};
  clear.providers->push_back(provider("openai", std::nullopt, ""));
  // A given list replaces the whole list, so "deepl" has to be named again to stay, with the
  // placeholder to keep its key.
  clear.providers->push_back(provider("deepl", std::nullopt, "[REDACTED]"));
  loaded->apply_patch(std::move(clear));
  ASSERT_TRUE(loaded->sync_provider_secrets());
  ASSERT_TRUE(loaded->save());
  runtime::KeyringSecretStore store{std::string(secret_service)};
  auto gone = store.get("llm_provider_api_key_openai");
  ASSERT_TRUE(gone);
  // The outer result says that the lookup worked; the empty optional inside says that there is no
  // such entry.
  EXPECT_FALSE(gone->has_value());
  auto reloaded = AppConfig::load();
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(reloaded->providers[0].api_key);
  EXPECT_EQ(reloaded->providers[1].usable_api_key(), "sk-live-b4d1e2");
  // The "openai" entry went with the cleared key; this removes the one the test still has in the
  // keyring.
  ASSERT_TRUE(store.remove("llm_provider_api_key_deepl"));
}

}  // namespace
}  // namespace velumi::app::config
