// The language-model routes over a real loopback connection: the current
// target's states, the refusals of PUT that change nothing, the provider
// seam before any provider exists, DELETE in every state, and the
// catalogue's local models.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/value.h"
#include "rpc/tests/routes_project_fixture.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using app::events::LlmFailed;
using app::events::LlmLoading;
using app::events::LlmUnloaded;

class LlmRoutes : public testing::ProjectRoutesFixture {
 protected:
  void SetUp() override {
    ProjectRoutesFixture::SetUp();
    app().spawn_llm_event_forwarder();
  }

  // The language-model events published so far, in bus order.
  std::vector<app::AppEvent> llm_events() {
    std::vector<app::AppEvent> out;
    auto received = running_.state->bus()->subscribe_from(0);
    for (auto polled = received.try_recv(); std::holds_alternative<app::BusItem>(polled); polled = received.try_recv())
      if (const app::AppEvent& event = std::get<app::BusItem>(polled).second;
          std::holds_alternative<LlmLoading>(event) || std::holds_alternative<app::events::LlmLoaded>(event) ||
          std::holds_alternative<LlmFailed>(event) || std::holds_alternative<LlmUnloaded>(event))
        out.push_back(std::get<app::BusItem>(polled).second);
    return out;
  }
  // Waits (a minute at most) until `count` language-model events are out.
  std::vector<app::AppEvent> wait_llm_events(std::size_t count) {
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (llm_events().size() < count && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(2ms);
    return llm_events();
  }
};

const std::string empty_state = R"({"status":"empty","target":null,"error":null})";

TEST_F(LlmRoutes, ALocalTargetAnswersAtOnceAndItsOutcomeFollows) {
  EXPECT_EQ(get("/llm/current").pair(), std::pair(200, empty_state));
  EXPECT_EQ(get("/llm/current").content_type, "application/json");

  // A provider id sent with a local target is dropped.
  EXPECT_EQ(put("/llm/current", R"({"target":{"kind":"local","modelId":"qwen3.5-4b","providerId":"openai"}})").pair(),
            std::pair(204, std::string()));
  const app::LlmTarget qwen{app::LlmTargetKind::local, "qwen3.5-4b", std::nullopt};
  // This application has no runtime, so the load fails; "loading" came first.
  const std::string reason = "no runtime to load local models from";
  const std::vector<app::AppEvent> expected = {LlmLoading{qwen}, LlmFailed{qwen, reason}};
  EXPECT_EQ(wait_llm_events(2), expected);
  EXPECT_EQ(get("/llm/current").body,
            R"({"status":"failed","target":{"kind":"local","modelId":"qwen3.5-4b","providerId":null},"error":")" +
                reason + R"("})");

  // DELETE answers 204 in every state and always announces "empty".
  EXPECT_EQ(del("/llm/current").status, 204);
  EXPECT_EQ(del("/llm/current").status, 204);
  EXPECT_EQ(get("/llm/current").body, empty_state);
  EXPECT_EQ(wait_llm_events(4).size(), 4u);
  EXPECT_EQ(llm_events().back(), app::AppEvent(LlmUnloaded{}));
}

TEST_F(LlmRoutes, RefusedTargetsChangeNothing) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {R"({"target":{"kind":"local","modelId":"Qwen3.5-4b"}})", 500, "unknown local model id: Qwen3.5-4b"},
      {R"({"target":{"kind":"local","modelId":" qwen3.5-4b"}})", 500, "unknown local model id:  qwen3.5-4b"},
      {R"({"target":{"kind":"provider","modelId":"gpt-5"}})", 500, "provider target missing provider_id"},
      // The configuration holds no provider; ids are matched exactly.
      {R"({"target":{"kind":"provider","modelId":"gpt-5","providerId":"openai"}})", 500,
       "no saved provider configuration for openai"},
      {R"({"target":{"kind":"provider","modelId":"m","providerId":"OpenAI"}})", 500,
       "no saved provider configuration for OpenAI"},
      // Saved without what the provider needs: the provider's own refusal.
      {R"({"target":{"kind":"provider","modelId":"gpt-5","providerId":"open ai"}})", 500,
       "Unknown API provider: open ai"},
      {R"({"target":{"kind":"provider","modelId":"gpt-5","providerId":"claude"}})", 500,
       "api_key is required for claude"},
      {R"({"target":{"kind":"provider","modelId":"m","providerId":"openai-compatible"}})", 500,
       "base_url is required for openai-compatible"},
  };
  app::config::AppConfig config = *app().config();
  for (const char* saved : {"open ai", "claude", "openai-compatible"})
    config.providers.push_back(app::config::ProviderConfig{.id = saved});
  app().replace_config(std::move(config));
  for (const Case& c : cases) {
    const auto reply = put("/llm/current", c.body);
    EXPECT_EQ(reply.pair(), std::pair(c.status, api_error(c.status, c.message))) << c.body;
  }
  // The body reader refuses ill-formed requests before the handler runs.
  EXPECT_EQ(put("/llm/current", R"({"target":{"kind":"local","modelId":"qwen3.5-4b"},"options":{"temperature":"hot"}})")
                .status,
            422);
  EXPECT_EQ(put("/llm/current", R"({"target":{"kind":"remote","modelId":"x"}})").status, 422);
  EXPECT_EQ(put("/llm/current", R"({"target":{"kind":"local","modelId":"qwen3.5-4b"}})", "text/plain").status, 415);
  EXPECT_EQ(get("/llm/current").body, empty_state);
  EXPECT_TRUE(llm_events().empty());
}

TEST_F(LlmRoutes, TheCatalogueListsEveryLocalModel) {
  const auto reply = get("/llm/catalog");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  auto catalog = json::parse(reply.body);
  ASSERT_TRUE(catalog) << reply.body;
  const auto& local = catalog->find("localModels")->as_array();
  ASSERT_EQ(local.size(), 29u);
  EXPECT_TRUE(reply.body.starts_with(
      R"({"localModels":[{"target":{"kind":"local","modelId":"vntl-llama3-8b-v2","providerId":null},)"
      R"("name":"vntl-llama3-8b-v2","languages":[")"))
      << reply.body.substr(0, 200);
  EXPECT_EQ(local.back().find("name")->as_string(), "qwen3.6-35b-a3b-uncensored");
  // Eight online providers, none configured: nothing is asked of any service.
  const auto& providers = catalog->find("providers")->as_array();
  ASSERT_EQ(providers.size(), 8u);
  EXPECT_EQ(providers[0].find("id")->as_string(), "openai");
  EXPECT_EQ(providers[0].find("status")->as_string(), "missing_configuration");
  EXPECT_EQ(providers[0].find("models")->as_array().size(), 24u);
  EXPECT_TRUE(reply.body.ends_with(
      R"({"id":"openai-compatible","name":"OpenAI-compatible","requiresApiKey":false,"requiresBaseUrl":true,"hasApiKey":false,"baseUrl":null,"status":"missing_configuration","error":null,"models":[]}]})"))
      << reply.body.substr(reply.body.size() - 240);
}

}  // namespace
}  // namespace velumi::rpc
