// A project's background jobs are bounded, over a real loopback connection,
// with the translation provider stalled so that every job started stays
// running: past the bound a start through POST "/pipelines" is refused with
// 429 and a Retry-After, one through the agent tool with an error that says
// when to try again, the listing holds no more running jobs than the bound,
// and a job that has ended gives its place back. Closing the project with
// every place taken stops the jobs together: the translation requests are
// not made one after another, each waiting for the last to be stopped.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/project/project_jobs.h"
#include "base/json/value.h"
#include "base/tests/sync_test_support.h"
#include "core/tests/scene_fixtures.h"
#include "rpc/operations/job_places.h"
#include "rpc/tests/mcp_test_fixture.h"
#include "rpc/tests/routes_project_fixture.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using core::testing::pid;

constexpr std::size_t kJobBound = app::ProjectJobs::kMaxBackgroundJobs;
constexpr std::string_view kTranslateRequest = R"({"steps":["llm"],"targetLanguage":"fr"})";

class BoundedJobs : public testing::McpFixture {
 protected:
  void SetUp() override {
    ::setenv("VELUMI_OPENAI_ENDPOINT", provider_.url().c_str(), 1);
    // Holds every translation until the job gives up on it.
    provider_.on("POST", "/v1/chat/completions",
                 [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { r.stall(); });
    McpFixture::SetUp();
    app::config::AppConfig config;
    config.data.path = scratch_.path();
    config.http.max_retries = 0;
    app::config::ProviderConfig openai;
    openai.id = "openai";
    openai.api_key = runtime::SecretText(std::string_view("sk-test"));
    config.providers.push_back(std::move(openai));
    auto app = app::App::create(std::move(config), nullptr, true, running_.state->clone_bootstrap_handles(),
                                "1.2.3-test");
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);

    ASSERT_EQ(put("/llm/current", R"({"target":{"kind":"provider","modelId":"gpt-4o-mini","providerId":"openai"}})")
                  .status,
              204);
    auto project = running_.state->app().open_project(projects_root() / "busy.vlmproj", "Busy");
    ASSERT_TRUE(project) << project.error().to_string();
    core::Page page{pid(1), "page", 8, 8, {}};
    const core::Node text = testing::text_node(1, "こんにちは");
    page.nodes.push_back(text.id, text);
    ASSERT_TRUE(running_.state->app().apply(core::Op::AddPage{.page = page, .at = 0}));
    project_ = *project;
  }
  void TearDown() override {
    McpFixture::TearDown();
    project_.reset();
    ::unsetenv("VELUMI_OPENAI_ENDPOINT");
  }

  struct Answer {
    int status = 0;
    std::string body;
    std::string retry_after;
  };
  Answer request(const std::string& method, const std::string& path, const std::string& body = {}) {
    httplib::Client client = running_.client();
    client.set_read_timeout(120, 0);
    httplib::Result res = method == "POST"     ? client.Post("/api/v1" + path, body, "application/json")
                          : method == "PUT"    ? client.Put("/api/v1" + path, body, "application/json")
                          : method == "DELETE" ? client.Delete("/api/v1" + path)
                                               : client.Get("/api/v1" + path);
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Retry-After")};
  }
  Answer put(const std::string& path, const std::string& body) { return request("PUT", path, body); }
  Answer start_pipeline() { return request("POST", "/pipelines", std::string(kTranslateRequest)); }

  // The operation ids GET "/operations" lists as running.
  std::vector<std::string> running_jobs() {
    std::vector<std::string> ids;
    auto listed = json::parse(request("GET", "/operations").body);
    if (!listed) return ids;
    for (const json::Value& job : listed->find("operations")->as_array())
      if (job.find("status")->as_string() == "running") ids.push_back(job.find("id")->as_string());
    return ids;
  }

  // Every place taken, by jobs held by the stalled provider: the first in
  // its request, the others waiting for the translator.
  void fill_places() {
    for (std::size_t i = 0; i < kJobBound; ++i) ASSERT_EQ(start_pipeline().status, 200) << i;
    ASSERT_TRUE(sync::testing::eventually([&] { return provider_.count("POST", "/v1/chat/completions") == 1; }));
  }

  velumi::testing::FakeHttpServer provider_;
  // Held past its close, for its list of jobs.
  std::shared_ptr<app::Project> project_;
};

TEST_F(BoundedJobs, StartsPastTheBoundAreRefusedUntilAJobHasEnded) {
  ASSERT_NO_FATAL_FAILURE(fill_places());
  const std::string session = open_session();
  const std::string busy = "too many jobs are running on this project at once (" + std::to_string(kJobBound) + ")";
  const std::string tool_refusal = "error -32603 " + busy + "; try again in " +
                                   std::to_string(kJobRetryAfterSeconds) + " s, when one has finished";
  for (int i = 0; i < 20; ++i) {
    const Answer refused = start_pipeline();
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.body, R"({"status":429,"message":")" + busy + R"(; try again when one has finished"})");
    EXPECT_EQ(refused.retry_after, std::to_string(kJobRetryAfterSeconds));
    EXPECT_EQ(tool(session, "velumi.start_pipeline", kTranslateRequest), tool_refusal);
  }
  // Other refusals keep their own answer.
  const Answer unknown = request("POST", "/pipelines", R"({"steps":["no-such-engine"]})");
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(unknown.retry_after, "");
  EXPECT_EQ(tool(session, "velumi.start_pipeline", R"({"steps":["no-such-engine"]})"),
            "error -32602 unknown engine: no-such-engine");

  const std::vector<std::string> running = running_jobs();
  EXPECT_EQ(running.size(), kJobBound) << "the listing holds only the jobs that run";
  EXPECT_EQ(project_->jobs().background_count(), kJobBound);
  EXPECT_EQ(testing::meta_status(running_.server->port()), 200);

  // Stopped jobs give their places back: starts are taken again, by both ways in.
  for (const std::string& id : running) EXPECT_EQ(request("DELETE", "/operations/" + id).status, 204);
  ASSERT_TRUE(sync::testing::eventually([&] { return project_->jobs().background_count() == 0; }));
  EXPECT_EQ(start_pipeline().status, 200);
  EXPECT_TRUE(tool(session, "velumi.start_pipeline", kTranslateRequest).starts_with(R"({"jobId":")"));
  EXPECT_EQ(project_->jobs().background_count(), 2u);
}

// Stopping one job at a time would make every waiting job ask the provider
// in turn and wait for its own request to be stopped; stopped together, only
// the request already under way is made.
TEST_F(BoundedJobs, ClosingAProjectWithEveryPlaceTakenStopsItsJobsTogether) {
  ASSERT_NO_FATAL_FAILURE(fill_places());
  const std::vector<std::string> running = running_jobs();
  ASSERT_EQ(running.size(), kJobBound);

  const auto began = std::chrono::steady_clock::now();
  const Answer closed = request("DELETE", "/projects/current");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(closed.status, 204) << closed.body;
  std::cout << "closing with " << kJobBound << " running jobs took " << took.count() << " ms\n";

  EXPECT_EQ(provider_.count("POST", "/v1/chat/completions"), 1u) << "a stopped job asked the provider";
  EXPECT_EQ(project_->jobs().background_count(), 0u);
  EXPECT_TRUE(running_jobs().empty());
  for (const std::string& id : running)
    EXPECT_EQ(running_.state->jobs()->get(id)->status, app::JobStatus::cancelled) << id;
}

}  // namespace
}  // namespace velumi::rpc
