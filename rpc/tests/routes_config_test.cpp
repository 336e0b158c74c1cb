// The configuration routes over a real loopback connection, with an
// in-memory credential store and a data root of the test's own: keys never
// shown, the patch rules for providers and keys, the secret removal, and the
// failure that must leave the configuration as it was.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "app/app.h"
#include "base/tests/scratch_dir.h"
#include "rpc/api/api_router.h"
#include "rpc/routes/config_routes.h"
#include "rpc/server/http_server.h"
#include "rpc/tests/config_server_fixture.h"
#include "rpc/tests/server_test_support.h"
#include "runtime/secrets/memory_secret_store.h"

namespace velumi::rpc {
namespace {

using runtime::MemorySecretStore;

const std::string default_head =
    R"({"data":{"path":"/d"},"http":{"connect_timeout":20,"read_timeout":300,"max_retries":3},)"
    R"("pipeline":{"detector":"pp-doclayout-v3","font_detector":"glintpost-font-detection",)"
    R"("segmenter":"comic-text-detector-seg","bubble_segmenter":"speech-bubble-segmentation",)"
    R"("ocr":"paddle-ocr-vl-1.6","translator":"llm","inpainter":"lama-manga","renderer":"velumi-renderer"},)";

class ConfigRoutes : public testing::ConfigServerFixture {
 protected:
  void SetUp() override { start("sk-test-7f3a9c", "/d"); }

  std::pair<int, std::string> patch(const std::string& body) {
    auto res = client().Patch("/api/v1/config", body, "application/json");
    if (!res) return {0, "no reply"};
    return {res->status, res->body};
  }
  std::string get() {
    auto res = client().Get("/api/v1/config");
    if (!res) return "no reply";
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return res->body;
  }
  std::string config_file() const {
    std::ifstream in(scratch_.path() / "config.toml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

};

TEST_F(ConfigRoutes, GetShowsWhetherAKeyIsHeldButNeverTheKey) {
  EXPECT_EQ(get(), default_head + R"("providers":[{"id":"openai","base_url":"https://api.example","api_key":"[REDACTED]"},)"
                                  R"({"id":"local"}]})");
}

TEST_F(ConfigRoutes, PatchAppliesProviderRulesStoresKeysSavesAndPublishes) {
  struct Row {
    std::string patch;
    std::string providers;  // the reply's "providers" member
  };
  // Each row patches the configuration the previous one left.
  const Row rows[] = {
      // An empty patch changes nothing.
      {"{}", R"([{"id":"openai","base_url":"https://api.example","api_key":"[REDACTED]"},{"id":"local"}])"},
      // Reordering keeps keys and base URLs.
      {R"({"providers":[{"id":"local"},{"id":"openai"}]})",
       R"([{"id":"local"},{"id":"openai","base_url":"https://api.example","api_key":"[REDACTED]"}])"},
      // "[REDACTED]" keeps the key; a new id with it has none.
      {R"({"providers":[{"id":"openai","apiKey":"[REDACTED]","baseUrl":""},{"id":"new","apiKey":"[REDACTED]"}]})",
       R"([{"id":"openai","base_url":"","api_key":"[REDACTED]"},{"id":"new"}])"},
      // A new key is taken; an empty one clears.
      {R"({"providers":[{"id":"openai","apiKey":""},{"id":"new","apiKey":"sk-live-b4d1e2"}]})",
       R"([{"id":"openai","base_url":""},{"id":"new","api_key":"[REDACTED]"}])"},
      {R"({"providers":[]})", "[]"},
  };
  for (const auto& r : rows) {
    auto [status, body] = patch(r.patch);
    ASSERT_EQ(status, 200) << r.patch << " -> " << body;
    EXPECT_EQ(body, default_head + R"("providers":)" + r.providers + "}") << r.patch;
    EXPECT_EQ(get(), body) << r.patch;
    EXPECT_EQ(body.find("sk-"), std::string::npos);
    EXPECT_EQ(config_file().find("sk-"), std::string::npos) << config_file();
  }
  // The last row's keys went to the store before the providers were dropped;
  // dropping them does not delete the entries.
  EXPECT_EQ(secrets_->entries(), (std::map<std::string, std::string>{{"llm_provider_api_key_new", "sk-live-b4d1e2"}}));
}

TEST_F(ConfigRoutes, PatchChangesSettingsAndResetsUnknownEngines) {
  auto [status, body] =
      patch(R"({"data":{"path":"/e"},"http":{"readTimeout":0},"pipeline":{"detector":"no-such-engine"}})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_NE(body.find(R"("data":{"path":"/e"})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("read_timeout":0,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("detector":"pp-doclayout-v3")"), std::string::npos) << body;
  EXPECT_EQ(state_->app().config()->data.path, "/e");
}

TEST_F(ConfigRoutes, BodyRefusalsChangeNothing) {
  auto before = get();
  EXPECT_EQ(patch(R"({"providers":[{"baseUrl":"x"}]})").first, 422);
  EXPECT_EQ(patch(R"({"providers":)").first, 400);
  auto res = client().Patch("/api/v1/config", "{}", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 415);
  EXPECT_EQ(get(), before);
  EXPECT_TRUE(secrets_->journal().empty());
}

TEST_F(ConfigRoutes, CredentialStoreFailureLeavesTheConfigurationAsItWas) {
  auto before = get();
  secrets_->fail_on(MemorySecretStore::Operation::Set);
  auto [status, body] = patch(R"({"providers":[{"id":"openai","apiKey":"sk-live-b4d1e2"}]})");
  EXPECT_EQ(status, 500);
  EXPECT_NE(body.find(R"({"status":500,"message":")"), std::string::npos) << body;
  EXPECT_NE(body.find("injected failure"), std::string::npos) << body;
  EXPECT_EQ(get(), before);
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "config.toml"));
}

// Without a credential store (a headless machine, a container): settings
// that store or delete no key are saved; storing or deleting one fails,
// naming the provider and the store, and changes nothing.
TEST_F(ConfigRoutes, SettingsWithoutKeysNeedNoCredentialStore) {
  for (auto op : {MemorySecretStore::Operation::Get, MemorySecretStore::Operation::Set,
                  MemorySecretStore::Operation::Remove})
    secrets_->fail_on(op);
  struct Row {
    std::string method, path, body;
    int status;
    std::string message;  // in the reply of a failure
  };
  const Row rows[] = {
      {"PATCH", "/config",
       R"({"providers":[{"id":"openai"},{"id":"local"},{"id":"openai-compatible","baseUrl":"http://127.0.0.1:8080/v1"}]})",
       200, ""},
      {"PATCH", "/config", R"({"http":{"readTimeout":60},"pipeline":{"ocr":"manga-ocr"}})", 200, ""},
      {"DELETE", "/config/providers/local/secret", "", 204, ""},
      {"PUT", "/config/providers/local/secret", R"({"secret":"sk-new-0002"})", 500,
       "failed to store the API key of provider `local` in the credential store: injected failure"},
      {"DELETE", "/config/providers/openai/secret", "", 500,
       "failed to delete the API key of provider `openai` from the credential store: injected failure"},
      {"PATCH", "/config", R"({"providers":[{"id":"openai","apiKey":"sk-live-b4d1e2"}]})", 500,
       "failed to store the API key of provider `openai` in the credential store: injected failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path + " " + row.body);
    const std::string before = get();
    auto c = client();
    auto res = row.method == "PATCH" ? c.Patch("/api/v1" + row.path, row.body, "application/json")
               : row.method == "PUT" ? c.Put("/api/v1" + row.path, row.body, "application/json")
                                     : c.Delete("/api/v1" + row.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status) << res->body;
    if (row.status >= 400) {
      EXPECT_EQ(res->body, R"({"status":500,"message":")" + row.message + "\"}");
      EXPECT_EQ(get(), before);
    }
  }
  EXPECT_NE(get().find(R"({"id":"openai-compatible","base_url":"http://127.0.0.1:8080/v1"})"), std::string::npos);
  EXPECT_NE(config_file().find("read_timeout = 60"), std::string::npos) << config_file();
  EXPECT_NE(get().find(R"({"id":"openai","base_url":"https://api.example","api_key":"[REDACTED]"})"),
            std::string::npos)
      << "the key is kept";
}

// Without a system keyring a saved key is kept in memory: the route says
// so, the running configuration uses the key, and it is never written to
// disk. With a keyring the route says "system".
class KeyStoreRoutes : public testing::ConfigServerFixture {};

TEST_F(KeyStoreRoutes, WithoutAKeyringKeysLiveInMemoryAndNeverOnDisk) {
  auto keyring = std::make_shared<MemorySecretStore>();
  start("", "/d", std::make_shared<runtime::SessionSecretStore>(keyring, [] { return false; }));
  auto c = client();
  auto kind = c.Get("/api/v1/config/key-store");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->body, R"({"kind":"memory"})");
  auto saved = c.Put("/api/v1/config/providers/openai/secret", R"({"secret":"sk-kept-9e1d"})", "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 204) << saved->body;
  const auto& providers = state_->app().config()->providers;
  auto openai = std::ranges::find(providers, std::string("openai"), &app::config::ProviderConfig::id);
  ASSERT_NE(openai, providers.end());
  ASSERT_TRUE(openai->usable_api_key());
  EXPECT_EQ(*openai->usable_api_key(), "sk-kept-9e1d");
  EXPECT_TRUE(keyring->journal().empty());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch_.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("sk-kept-9e1d"), std::string::npos) << entry.path();
  }
}

TEST_F(KeyStoreRoutes, WithAKeyringKeysLiveThere) {
  start("", "/d");
  auto kind = client().Get("/api/v1/config/key-store");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->body, R"({"kind":"system"})");
}

TEST_F(ConfigRoutes, ClearSecretDropsTheKeyOrAppendsTheProvider) {
  auto res = client().Delete("/api/v1/config/providers/openai/secret");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());
  res = client().Delete("/api/v1/config/providers/other/secret");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(get(), default_head + R"("providers":[{"id":"openai","base_url":"https://api.example"},)"
                                  R"({"id":"local"},{"id":"other"}]})");
  EXPECT_TRUE(secrets_->entries().empty());
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / "config.toml"));
}

}  // namespace
}  // namespace velumi::rpc
