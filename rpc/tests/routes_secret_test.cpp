// PUT "/config/providers/{id}/secret" over a real loopback connection, with
// an in-memory credential store and a data root of the test's own: the key
// reaches the credential store and nothing else (no reply, no log record,
// no file), the provider list rules, body refusals that change nothing, and
// updates that overlap with PATCH "/config" without losing one another.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/log/log.h"
#include "base/tests/scratch_dir.h"
#include "rpc/routes/config_routes.h"
#include "rpc/server/http_server.h"
#include "rpc/tests/config_server_fixture.h"
#include "rpc/tests/server_test_support.h"
#include "runtime/secrets/memory_secret_store.h"

namespace velumi::rpc {
namespace {

using runtime::MemorySecretStore;
using Entries = std::map<std::string, std::string>;

class SecretRoutes : public testing::ConfigServerFixture {
 protected:
  void SetUp() override { start("sk-old-0001", std::nullopt); }

  // Status and body of the PUT; every reply is remembered for the leak check.
  std::pair<int, std::string> put(const std::string& id, const std::string& body,
                                  const std::string& type = "application/json") {
    auto res = client().Put("/api/v1/config/providers/" + id + "/secret", body, type);
    if (!res) return {0, "no reply"};
    replies_ += res->body;
    return {res->status, res->body};
  }
  std::string get_config() {
    auto res = client().Get("/api/v1/config");
    if (!res) return "no reply";
    replies_ += res->body;
    return res->body;
  }
  // The providers member of GET "/config".
  std::string providers() {
    std::string config = get_config();
    auto at = config.find(R"("providers":)");
    return at == std::string::npos ? config : config.substr(at + 12, config.size() - at - 13);
  }
  // Every file under the data root that holds `text`.
  std::vector<std::string> files_holding(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch_.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (bytes.str().find(text) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  std::string replies_;
};

TEST_F(SecretRoutes, AKeyGoesToTheCredentialStoreAndNowhereElse) {
  // Every level, so that the refusals' trace records are looked at too.
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(capture);
  log::set_stderr_enabled(false);
  log::set_filter("trace");
  const std::string key = "sk-live-3c9f1e77d2";

  using Reply = std::pair<int, std::string>;
  EXPECT_EQ(put("openai", R"({"secret":")" + key + R"("})"), Reply(204, ""));
  EXPECT_EQ(put("NewProvider", R"({"secret":")" + key + R"(-new"})"), Reply(204, ""));
  // Refusals and failures are where a careless server echoes its input.
  EXPECT_EQ(put("openai", R"({"secret":")" + key + R"(",)").first, 400);
  EXPECT_EQ(put("openai", R"({"secret":")" + key + R"("})", "text/plain").first, 415);
  EXPECT_EQ(put("openai", R"({"secret":")" + key + R"(","secret":"x"})").first, 422);
  secrets_->fail_on(MemorySecretStore::Operation::Set);
  EXPECT_EQ(put("openai", R"({"secret":")" + key + R"(-2"})").first, 500);

  EXPECT_EQ(providers(), R"([{"id":"openai","base_url":"https://api.example","api_key":"[REDACTED]"},)"
                         R"({"id":"local"},{"id":"NewProvider","api_key":"[REDACTED]"}])");
  EXPECT_EQ(secrets_->entries(),
            (Entries{{"llm_provider_api_key_NewProvider", key + "-new"}, {"llm_provider_api_key_openai", key}}));
  EXPECT_EQ(replies_.find(key), std::string::npos) << replies_;
  log::set_filter("info");
  log::set_stderr_enabled(true);
  EXPECT_FALSE(capture->all_text().empty());
  EXPECT_EQ(capture->all_text().find(key), std::string::npos) << capture->all_text();
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / "config.toml"));
  EXPECT_EQ(files_holding(key), std::vector<std::string>{});
  EXPECT_EQ(files_holding("sk-old"), std::vector<std::string>{});
}

TEST_F(SecretRoutes, ProviderListAndCredentialEntriesFollowEachPut) {
  struct Row {
    std::string id;
    std::string secret;
    std::string providers;  // GET "/config" afterwards
    Entries entries;        // the credential store afterwards
  };
  const std::string openai = R"({"id":"openai","base_url":"https://api.example","api_key":"[REDACTED]"})";
  // Each row starts from what the previous one left. The first PUT also
  // writes the untouched key of "openai" and deletes the entry of "local",
  // which holds no key.
  const Row rows[] = {
      {"x", "k1", openai + R"(,{"id":"local"},{"id":"x","api_key":"[REDACTED]"})",
       {{"llm_provider_api_key_openai", "sk-old-0001"}, {"llm_provider_api_key_x", "k1"}}},
      // The same body again: the same state.
      {"x", "k1", openai + R"(,{"id":"local"},{"id":"x","api_key":"[REDACTED]"})",
       {{"llm_provider_api_key_openai", "sk-old-0001"}, {"llm_provider_api_key_x", "k1"}}},
      // Ids differing in case are different providers.
      {"X", "k2", openai + R"(,{"id":"local"},{"id":"x","api_key":"[REDACTED]"},{"id":"X","api_key":"[REDACTED]"})",
       {{"llm_provider_api_key_openai", "sk-old-0001"},
        {"llm_provider_api_key_x", "k1"},
        {"llm_provider_api_key_X", "k2"}}},
      // An existing provider keeps its place and base URL.
      {"openai", "k3", R"({"id":"openai","base_url":"https://api.example","api_key":"[REDACTED]"},{"id":"local"},)"
                       R"({"id":"x","api_key":"[REDACTED]"},{"id":"X","api_key":"[REDACTED]"})",
       {{"llm_provider_api_key_openai", "k3"}, {"llm_provider_api_key_x", "k1"}, {"llm_provider_api_key_X", "k2"}}},
      // An empty or blank secret removes the credential entry.
      {"x", "", openai + R"(,{"id":"local"},{"id":"x","api_key":"[REDACTED]"},{"id":"X","api_key":"[REDACTED]"})",
       {{"llm_provider_api_key_openai", "k3"}, {"llm_provider_api_key_X", "k2"}}},
      {"X", " \\t", openai + R"(,{"id":"local"},{"id":"x","api_key":"[REDACTED]"},{"id":"X","api_key":"[REDACTED]"})",
       {{"llm_provider_api_key_openai", "k3"}}},
  };
  secrets_->set("llm_provider_api_key_local", "stale").value();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id + " <- \"" + r.secret + "\"");
    EXPECT_EQ(put(r.id, R"({"secret":")" + r.secret + R"("})"), std::make_pair(204, std::string()));
    EXPECT_EQ(providers(), "[" + r.providers + "]");
    EXPECT_EQ(secrets_->entries(), r.entries);
  }
}

TEST_F(SecretRoutes, RefusedBodiesAndStoreFailuresChangeNothing) {
  const std::string before = get_config();
  struct Row {
    std::string body;
    std::string type;
    int status;
  };
  const Row rows[] = {
      {R"({"secret":"k"})", "text/plain", 415},
      {R"({"secret":)", "application/json", 400},
      {R"({"secret":5})", "application/json", 422},
      {R"({})", "application/json", 422},
  };
  for (const auto& r : rows) {
    auto [status, body] = put("openai", r.body, r.type);
    EXPECT_EQ(status, r.status) << r.body << " -> " << body;
  }
  EXPECT_TRUE(secrets_->journal().empty());

  secrets_->fail_on(MemorySecretStore::Operation::Set, "llm_provider_api_key_openai");
  auto [status, body] = put("openai", R"({"secret":"k"})");
  EXPECT_EQ(status, 500);
  EXPECT_NE(body.find(R"({"status":500,"message":")"), std::string::npos) << body;
  EXPECT_NE(body.find("injected failure"), std::string::npos) << body;
  EXPECT_EQ(get_config(), before);
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "config.toml"));
}

// Every update works on a copy of the configuration it read: without one
// lock across PUT, DELETE and PATCH, overlapping updates drop each other's
// providers.
TEST_F(SecretRoutes, OverlappingUpdatesKeepEveryChange) {
  constexpr int writers = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([this, i] {
      auto c = client();
      auto res = c.Put("/api/v1/config/providers/p" + std::to_string(i) + "/secret", R"({"secret":"k"})",
                       "application/json");
      EXPECT_TRUE(res && res->status == 204);
      res = c.Patch("/api/v1/config", R"({"http":{"maxRetries":)" + std::to_string(i) + "}}", "application/json");
      EXPECT_TRUE(res && res->status == 200);
    });
  }
  for (auto& t : threads) t.join();
  std::string list = providers();
  for (int i = 0; i < writers; ++i) {
    EXPECT_NE(list.find(R"({"id":"p)" + std::to_string(i) + R"(","api_key":"[REDACTED]"})"), std::string::npos)
        << i << ": " << list;
  }
  EXPECT_EQ(state_->app().config()->providers.size(), 2u + writers);
}

}  // namespace
}  // namespace velumi::rpc
