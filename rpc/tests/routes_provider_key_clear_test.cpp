// What a translation sends after the user changes a selected provider's key
// over HTTP: every way of starting one (POST "/pipelines", the agent's
// "velumi.start_pipeline" tool, and for an OpenAI-compatible server the
// catalogue's model listing) carries the key as it stands when the request
// is made. Cleared (Settings' Clear, DELETE on the secret path, a blank
// key), an OpenAI model refuses the page with "api_key is required for
// openai" and sends nothing; an OpenAI-compatible server, whose key is
// optional, is asked without one. Replaced, the new key goes out.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "core/tests/scene_fixtures.h"
#include "rpc/mcp/mcp_transport.h"
#include "rpc/routes/llm_routes.h"
#include "rpc/routes/pipeline_routes.h"
#include "rpc/tests/config_server_fixture.h"
#include "rpc/tests/mcp_test_fixture.h"
#include "rpc/tests/routes_project_fixture.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::rpc {
namespace {

using core::testing::pid;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;

constexpr std::string_view kFirstKey = "sk-old-4711";
constexpr std::string_view kSecondKey = "sk-new-4712";

// How a translation is started.
enum class Start { pipeline_route, agent_tool, catalogue };
constexpr std::string_view start_name(Start start) {
  return start == Start::pipeline_route ? "POST /pipelines"
         : start == Start::agent_tool   ? "velumi.start_pipeline"
                                        : "GET /llm/catalog";
}

struct Target {
  std::string_view provider;
  std::string_view model;
  bool key_optional;
};
constexpr Target kTargets[] = {{"openai", "gpt-4o-mini", false}, {"openai-compatible", "local-model", true}};

// One change of the key, as a route of the server makes it: PATCH
// "/config" with the settings' list (`sent` the target's "apiKey", the
// other entries null, which keeps theirs), DELETE or PUT on the secret path.
struct Change {
  const char* name;
  std::string_view method;  // empty: no change
  std::string_view sent;
  std::optional<std::string_view> key_after;
};

// The settings' whole provider list, as the Settings dialog sends it,
// with `key` for `id` and every other key kept.
std::string settings_patch(std::string_view id, std::string_view key) {
  std::string list;
  for (const Target& target : kTargets) {
    if (!list.empty()) list += ',';
    list += R"({"id":")" + std::string(target.provider) + R"(","baseUrl":null,"apiKey":)" +
            (target.provider == id ? R"(")" + std::string(key) + R"(")" : std::string("null")) + "}";
  }
  return R"({"providers":[)" + list + "]}";
}

class ProviderKeyClear : public testing::ConfigServerFixture {
 protected:
  void SetUp() override {
    ::setenv("VELUMI_OPENAI_ENDPOINT", fake_.url().c_str(), 1);
    fake_.on("POST", "/v1/chat/completions", [](const FakeRequest&, FakeResponse& r) {
      r.send(200, {{"Content-Type", "application/json"}},
             R"({"choices":[{"message":{"role":"assistant","content":"[1]Bonjour"}}]})");
    });
    fake_.on("GET", "/v1/models", [](const FakeRequest&, FakeResponse& r) {
      r.send(200, {{"Content-Type", "application/json"}}, R"({"data":[{"id":"local-model"}]})");
    });
    app::config::AppConfig config = app::config::AppConfig::defaults();
    config.http.max_retries = 0;
    config.providers.push_back({"openai", std::nullopt, runtime::SecretText(kFirstKey)});
    config.providers.push_back({"openai-compatible", fake_.url() + "/v1", runtime::SecretText(kFirstKey)});
    serve(
        std::move(config), secrets_,
        [](std::shared_ptr<RpcState> state) {
          std::vector<Route> routes = llm_routes(state);
          for (Route& route : pipeline_routes(state)) routes.push_back(std::move(route));
          return routes;
        },
        [](HttpServer& server, std::shared_ptr<RpcState> state) {
          mcp::McpSettings settings;
          settings.poll = std::chrono::milliseconds(20);
          mcp::mount_mcp_service(server, std::move(state), "0.0.0-test", settings);
        });
    auto project = state_->app().open_project(scratch_.path() / "p.vlmproj", "Keys");
    ASSERT_TRUE(project) << project.error().to_string();
    ASSERT_TRUE(state_->app().apply(
        core::Op::AddPage{.page = core::testing::page_with(pid(1), {testing::text_node(1, "こんにちは")}), .at = 0}));
  }
  void TearDown() override {
    if (state_ && state_->app_ready()) (void)state_->app().close_project();
    ConfigServerFixture::TearDown();
    ::unsetenv("VELUMI_OPENAI_ENDPOINT");
  }

  httplib::Result send(const std::string& method, const std::string& path, const std::string& body = {}) {
    httplib::Client c = client();
    if (method == "PUT") return c.Put("/api/v1" + path, body, "application/json");
    if (method == "PATCH") return c.Patch("/api/v1" + path, body, "application/json");
    if (method == "POST") return c.Post("/api/v1" + path, body, "application/json");
    if (method == "DELETE") return c.Delete("/api/v1" + path);
    return c.Get("/api/v1" + path);
  }

  // The job id of a translation of the open project's page through the
  // agent endpoint.
  std::string start_by_tool() {
    httplib::Client c = client();
    const httplib::Headers accept{{"Accept", "application/json, text/event-stream"}};
    auto opened = c.Post("/mcp", accept, std::string(testing::kInitialize), "application/json");
    if (!opened || opened->status != 200) return "";
    httplib::Headers session = accept;
    session.emplace("Mcp-Session-Id", opened->get_header_value("Mcp-Session-Id"));
    session.emplace("MCP-Protocol-Version", "2025-06-18");
    auto called = c.Post(
        "/mcp", session,
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"velumi.start_pipeline","arguments":{"steps":["llm"],"targetLanguage":"fr"}}})",
        "application/json");
    if (!called) return "";
    const json::Value answer = testing::sse_message(called->body);
    const json::Value* job = answer.find("result") ? answer.find("result")->find("structuredContent") : nullptr;
    return job && job->find("jobId") ? job->find("jobId")->as_string() : "";
  }

  std::string start_by_route() {
    auto reply = send("POST", "/pipelines", R"({"steps":["llm"],"targetLanguage":"fr"})");
    if (!reply || reply->status != 200) return "";
    auto value = json::parse(reply->body);
    return value && value->find("operationId") ? value->find("operationId")->as_string() : "";
  }

  // Starts one translation job and waits for its end: the warnings it
  // raised, or the failure to start or finish it.
  std::vector<std::string> translate(Start start) {
    const std::uint64_t before = state_->bus()->latest_seq().value_or(0);
    const std::string id = start == Start::agent_tool ? start_by_tool() : start_by_route();
    if (id.empty()) return {"the job did not start"};
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto summary = state_->jobs()->get(id);
      if (summary && summary->status != app::JobStatus::running) {
        // A refused page leaves the job "completed_with_errors", with the
        // reason in the page's warning.
        const bool warned = summary->status == app::JobStatus::completed_with_errors;
        if (summary->status != app::JobStatus::completed && !warned)
          return {"job ended " + summary->error.value_or("?")};
        break;
      }
      if (std::chrono::steady_clock::now() > guard) return {"the job did not finish"};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> warnings;
    for (const app::BusItem& item : state_->bus()->replay_since(before))
      if (auto* warning = std::get_if<app::events::JobWarning>(&item.second); warning && warning->job_id == id)
        warnings.push_back(warning->message);
    return warnings;
  }

  velumi::testing::FakeHttpServer fake_;
};

TEST_F(ProviderKeyClear, EveryTranslationSendsTheKeyAsItStandsNow) {
  const Change changes[] = {
      {"key kept", "", "", kFirstKey},
      {"cleared in Settings", "PATCH", "", std::nullopt},
      {"cleared with DELETE", "DELETE", "", std::nullopt},
      {"set blank", "PUT", "   ", std::nullopt},
      {"replaced with PUT", "PUT", kSecondKey, kSecondKey},
      {"replaced in Settings", "PATCH", kSecondKey, kSecondKey},
  };
  for (const Target& target : kTargets) {
    for (Start start : {Start::pipeline_route, Start::agent_tool, Start::catalogue}) {
      // Only an OpenAI-compatible server is asked for its models.
      if (start == Start::catalogue && !target.key_optional) continue;
      for (const Change& change : changes) {
        SCOPED_TRACE(std::string(target.provider) + ", " + std::string(start_name(start)) + ", " + change.name);
        const std::string secret_path = "/config/providers/" + std::string(target.provider) + "/secret";
        auto reset = send("PUT", secret_path, R"({"secret":")" + std::string(kFirstKey) + R"("})");
        ASSERT_TRUE(reset && reset->status == 204);
        auto selected = send("PUT", "/llm/current",
                             R"({"target":{"kind":"provider","modelId":")" + std::string(target.model) +
                                 R"(","providerId":")" + std::string(target.provider) + R"("}})");
        ASSERT_TRUE(selected && selected->status == 204) << (selected ? selected->body : "no reply");
        if (!change.method.empty()) {
          auto changed = change.method == "PATCH" ? send("PATCH", "/config", settings_patch(target.provider, change.sent))
                         : change.method == "PUT" ? send("PUT", secret_path, R"({"secret":")" + std::string(change.sent) + R"("})")
                                                  : send("DELETE", secret_path);
          ASSERT_TRUE(changed && changed->status / 100 == 2) << (changed ? changed->body : "no reply");
        }
        fake_.clear_log();

        std::vector<std::string> warnings;
        if (start == Start::catalogue) {
          auto catalog = send("GET", "/llm/catalog");
          ASSERT_TRUE(catalog && catalog->status == 200);
          EXPECT_NE(catalog->body.find(R"("modelId":"local-model","providerId":"openai-compatible")"), std::string::npos)
              << "the server's model is not listed";
        } else {
          warnings = translate(start);
        }
        const auto requests = fake_.requests();
        if (!change.key_after && !target.key_optional) {
          EXPECT_EQ(warnings, std::vector<std::string>{"api_key is required for openai"});
          EXPECT_TRUE(requests.empty()) << requests.size() << " requests were sent without a key";
          continue;
        }
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Authorization"),
                  change.key_after ? std::optional<std::string>("Bearer " + std::string(*change.key_after))
                                   : std::nullopt);
      }
    }
  }
}

}  // namespace
}  // namespace velumi::rpc
