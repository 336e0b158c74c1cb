// A provider model stays selected while its key changes under it: a key
// replaced with PUT "/config/providers/{id}/secret" is the one the next
// request sends, and after DELETE on that path no request carries a key
// again (a provider that needs one refuses the request itself). Every
// provider that takes a key, against one loopback fake that records what
// each request carried.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/manager/llm_manager.h"
#include "llm/providers/provider_catalog.h"
#include "rpc/routes/llm_routes.h"
#include "rpc/tests/config_server_fixture.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::rpc {
namespace {

using velumi::testing::FakeRequest;

// The two keys differ, so a request that still carries the first one after a change fails the
// comparison.
constexpr std::string_view kOldKey = "sk-old-0001";
constexpr std::string_view kNewKey = "sk-new-0002";

// Where a provider's request carries the key, and what stands before it.
struct KeyPlace {
  std::string_view id;
  std::string_view model;
  std::string_view header;  // empty: the query parameter "key"
  std::string_view prefix;
};

// Each id must be in the provider catalogue, because the test dereferences what find_provider
// returns for it without a check.
constexpr KeyPlace kProviders[] = {
    {"openai", "gpt-4o-mini", "Authorization", "Bearer "},
    {"gemini", "gemini-2.5-flash", "", ""},
    {"claude", "claude-haiku-4-5", "x-api-key", ""},
    {"deepseek", "deepseek-chat", "Authorization", "Bearer "},
    {"deepl", "mt", "Authorization", "DeepL-Auth-Key "},
    {"google-translate", "mt", "", ""},
    {"caiyun", "mt", "X-Authorization", "token "},
    {"openai-compatible", "local-model", "Authorization", "Bearer "},
};

// The key a request carried, or none.
std::optional<std::string> sent_key(const KeyPlace& place, const FakeRequest& request) {
  // Walks the query pair by pair. For "alt=json&key=sk-old-0001" the first pair ends at 8, the
  // next starts at 9 and gives "sk-old-0001". The last pair has no '&' and ends at the string's
  // size, which then ends the loop. The value is returned as it was sent, without
  // percent-decoding.
  if (place.header.empty()) {
    for (std::size_t at = 0; at < request.query.size();) {
      std::size_t end = request.query.find('&', at);
      if (end == std::string::npos) end = request.query.size();
      std::string_view pair(request.query.data() + at, end - at);
      if (pair.starts_with("key=")) return std::string(pair.substr(4));
      at = end + 1;
    }
    return std::nullopt;
  }
  auto value = request.header(place.header);
  if (!value) return std::nullopt;
  // "Bearer sk-old-0001" loses its 7-character prefix. A value without the expected prefix is
  // returned whole, so a wrong scheme shows up as a mismatch rather than as a missing key.
  return value->starts_with(place.prefix) ? value->substr(place.prefix.size()) : *value;
}

const char* const kEndpointVariables[] = {
    "VELUMI_OPENAI_ENDPOINT",     "VELUMI_DEEPSEEK_ENDPOINT", "VELUMI_CLAUDE_ENDPOINT",
    "VELUMI_GEMINI_ENDPOINT",     "VELUMI_DEEPL_FREE_ENDPOINT", "VELUMI_DEEPL_PRO_ENDPOINT",
    "VELUMI_GOOGLE_TRANSLATE_ENDPOINT", "VELUMI_CAIYUN_ENDPOINT"};

// Points every provider in the table at one fake server and configures each with the old key, so
// that a test only has to select a model, change the key and read the fake's log.
class ProviderKeyChange : public testing::ConfigServerFixture {
 protected:
  void SetUp() override {
    // Set before the server starts. "openai-compatible" has no variable in this list and gets the
    // fake's address through its base URL below.
    for (const char* name : kEndpointVariables) ::setenv(name, fake_.url().c_str(), 1);
    app::config::AppConfig config = app::config::AppConfig::defaults();
    // The test expects exactly one logged request per translation; a retry after a failed answer
    // would add more.
    config.http.max_retries = 0;
    for (const KeyPlace& place : kProviders) {
      std::optional<std::string> base_url;
      if (place.id == "openai-compatible") base_url = fake_.url() + "/v1";
      config.providers.push_back({std::string(place.id), base_url, runtime::SecretText(kOldKey)});
    }
    serve(std::move(config), secrets_, [](std::shared_ptr<RpcState> state) { return llm_routes(std::move(state)); });
  }
  // The variables belong to the whole process, so they are removed for later tests, but only after
  // the base fixture has torn down.
  void TearDown() override {
    ConfigServerFixture::TearDown();
    for (const char* name : kEndpointVariables) ::unsetenv(name);
  }

  // Returns the HTTP status, or 0 when no reply came back, which matches none of the expected
  // codes. Any method other than PUT or DELETE is sent as GET, and only PUT uses the body.
  int send(const std::string& method, const std::string& path, const std::string& body = {}) {
    httplib::Client c = client();
    httplib::Result res = method == "PUT"      ? c.Put("/api/v1" + path, body, "application/json")
                          : method == "DELETE" ? c.Delete("/api/v1" + path)
                                               : c.Get("/api/v1" + path);
    return res ? res->status : 0;
  }

  // One translation through the selected provider, as the translation step
  // makes it.
  Result<std::string> translate_once() {
    // The lock is held until the function returns, since `ready` points into the slot it guards.
    auto slot = state_->app().llm()->lock_exclusive();
    auto* ready = std::get_if<llm::slot::ProviderReady>(&slot.get());
    if (ready == nullptr) return fail("no provider is selected");
    return ready->provider->translate({"[1]こんにちは", llm::Language::english, std::nullopt, nullptr});
  }

  velumi::testing::FakeHttpServer fake_;
};

TEST_F(ProviderKeyChange, TheNextRequestSendsTheKeyAsItStandsNow) {
  enum class Change { replace, remove };
  for (const KeyPlace& place : kProviders) {
    const bool needs_key = llm::find_provider(place.id)->requires_api_key;
    for (Change change : {Change::replace, Change::remove}) {
      SCOPED_TRACE(std::string(place.id) + (change == Change::replace ? ", key replaced" : ", key removed"));
      const std::string secret_path = "/config/providers/" + std::string(place.id) + "/secret";
      // Puts the old key back first, because the previous round left this provider with the new
      // key or with none.
      ASSERT_EQ(send("PUT", secret_path, R"({"secret":")" + std::string(kOldKey) + R"("})"), 204);
      ASSERT_EQ(send("PUT", "/llm/current",
                     R"({"target":{"kind":"provider","modelId":")" + std::string(place.model) +
                         R"(","providerId":")" + std::string(place.id) + R"("}})"),
                204);
      (void)translate_once();
      // The translation's own result is ignored, as only what reached the fake matters. The size
      // is asserted first because back() needs a non-empty log.
      ASSERT_EQ(fake_.requests().size(), 1u);
      EXPECT_EQ(sent_key(place, fake_.requests().back()), kOldKey);
      fake_.clear_log();

      if (change == Change::replace) {
        ASSERT_EQ(send("PUT", secret_path, R"({"secret":")" + std::string(kNewKey) + R"("})"), 204);
        (void)translate_once();
        ASSERT_EQ(fake_.requests().size(), 1u);
        EXPECT_EQ(sent_key(place, fake_.requests().back()), kNewKey);
      } else {
        ASSERT_EQ(send("DELETE", secret_path), 204);
        // The result is kept here because a provider that needs a key reports the refusal through
        // it.
        auto translated = translate_once();
        if (needs_key) {
          ASSERT_FALSE(translated);
          EXPECT_EQ(translated.error().to_string(), "api_key is required for " + std::string(place.id));
          EXPECT_TRUE(fake_.requests().empty()) << "nothing is sent without a key";
        } else {
          ASSERT_EQ(fake_.requests().size(), 1u);
          // An absent key is nullopt. A key sent empty, such as "key=" in the query, would come
          // back as an empty string and fail here.
          EXPECT_EQ(sent_key(place, fake_.requests().back()), std::nullopt);
        }
      }
      fake_.clear_log();
    }
  }
}

}  // namespace
}  // namespace velumi::rpc
