// The history routes over a real loopback connection: apply, undo and redo
// raising the epoch, null epochs at the stack boundary, the failure texts
// and statuses, and body refusals that leave the history untouched.

#include <gtest/gtest.h>

#include <string>

#include "app/app.h"
#include "base/tests/scratch_dir.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using testing::start_server;

const std::string page_id = "01890000-0000-7000-8000-000000000001";
const std::string add_page = R"({"addPage":{"page":{"id":")" + page_id +
                             R"(","name":"p","width":8,"height":9,"nodes":{}},"at":0}})";
const std::string rename = R"({"updateProjectMeta":{"patch":{"name":"Renamed"}}})";

class HistoryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    running_ = start_server({}, 1 << 16);
    auto app = app::App::create(app::config::AppConfig{}, nullptr, false, running_.state->clone_bootstrap_handles(),
                                "0.0.0-test");
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
  }
  void TearDown() override { (void)running_.state->app().close_project(); }

  void open_project() {
    auto opened = running_.state->app().open_project(scratch_.path() / "h.vlmproj", "History");
    ASSERT_TRUE(opened) << opened.error().to_string();
  }

  // Status and body of a POST to "/api/v1/history/<what>".
  std::pair<int, std::string> post(const std::string& what, const std::string& body = "",
                                   const std::string& type = "application/json") {
    auto client = running_.client();
    auto res = client.Post("/api/v1/history/" + what, body, type);
    if (!res) return {0, "no reply"};
    if (res->status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
    return {res->status, res->body};
  }

  ScratchDir scratch_;
  testing::RunningServer running_;
};

TEST_F(HistoryRoutes, EpochRisesWithEveryCallAndNullAtTheStackBoundary) {
  open_project();
  using Reply = std::pair<int, std::string>;
  // Fresh stacks on open: nothing to undo or redo, epoch untouched.
  EXPECT_EQ(post("undo"), Reply(200, R"({"epoch":null})"));
  EXPECT_EQ(post("redo"), Reply(200, R"({"epoch":null})"));
  EXPECT_EQ(post("apply", add_page), Reply(200, R"({"epoch":1})"));
  EXPECT_EQ(post("apply", rename), Reply(200, R"({"epoch":2})"));
  EXPECT_EQ(running_.state->app().current_project()->scene().project.name, "Renamed");
  // Undo and redo ignore any body they are sent, whatever its type.
  EXPECT_EQ(post("undo", "not json", "text/plain"), Reply(200, R"({"epoch":3})"));
  EXPECT_EQ(running_.state->app().current_project()->scene().project.name, "History");
  EXPECT_EQ(post("redo", "{"), Reply(200, R"({"epoch":4})"));
  EXPECT_EQ(post("redo"), Reply(200, R"({"epoch":null})"));
  // A new apply after an undo clears the redo stack.
  EXPECT_EQ(post("undo"), Reply(200, R"({"epoch":5})"));
  EXPECT_EQ(post("apply", rename), Reply(200, R"({"epoch":6})"));
  EXPECT_EQ(post("redo"), Reply(200, R"({"epoch":null})"));
}

// A client's mistakes are 4xx, with the history's context chain as the
// message: no project open (400), an operation that does not fit the scene
// as it is (409).
TEST_F(HistoryRoutes, AClientsMistakesAre4xxWithTheContextChain) {
  using Reply = std::pair<int, std::string>;
  const Reply none{400, R"({"status":400,"message":"no project open"})"};
  EXPECT_EQ(post("apply", rename), none);
  EXPECT_EQ(post("undo"), none);
  EXPECT_EQ(post("redo"), none);

  open_project();
  const std::string missing_page = R"({"updatePage":{"id":")" + page_id + R"(","patch":{"name":"x"}}})";
  EXPECT_EQ(post("apply", missing_page),
            Reply(409, R"({"status":409,"message":"apply op to scene: page not found: )" + page_id + R"("})"));
  ASSERT_EQ(post("apply", add_page), Reply(200, R"({"epoch":1})"));
  const std::string node_id = "01890000-0000-7000-8000-0000000000ff";
  const std::string missing_node = R"({"updateNode":{"page":")" + page_id + R"(","id":")" + node_id +
                                   R"(","patch":{"visible":false}}})";
  auto [status, body] = post("apply", missing_node);
  EXPECT_EQ(status, 409);
  EXPECT_TRUE(body.starts_with(R"({"status":409,"message":"apply op to scene: )")) << body;
  EXPECT_NE(body.find(node_id), std::string::npos) << body;
  // Nothing was recorded but the page: one undo, then nothing.
  EXPECT_EQ(post("undo"), Reply(200, R"({"epoch":2})"));
  EXPECT_EQ(post("undo"), Reply(200, R"({"epoch":null})"));
  EXPECT_EQ(testing::meta_status(running_.server->port()), 200);
}

TEST_F(HistoryRoutes, BodyRefusalsLeaveTheHistoryUntouched) {
  open_project();
  struct Row {
    std::string body;
    std::string type;
    int status;
  };
  const Row rows[] = {
      {R"({"noSuchOp":{}})", "application/json", 422},
      {R"({"addPage":{"at":0}})", "application/json", 422},
      {R"({"addPage":)", "application/json", 400},
      {rename, "text/plain", 415},
  };
  for (const auto& r : rows) {
    auto [status, body] = post("apply", r.body, r.type);
    EXPECT_EQ(status, r.status) << r.body << " -> " << body;
    EXPECT_FALSE(body.empty()) << r.body;
  }
  EXPECT_EQ(post("undo"), std::make_pair(200, std::string(R"({"epoch":null})")));
  EXPECT_EQ(post("apply", add_page), std::make_pair(200, std::string(R"({"epoch":1})")));
}

}  // namespace
}  // namespace velumi::rpc
