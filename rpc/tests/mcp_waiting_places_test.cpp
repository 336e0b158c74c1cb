// Agent tools that wait for the open project's jobs (opening and closing a
// project) take the same few places as the project routes, and a session
// has only a few tool calls answered at once: past either, a call fails at
// once with a message that says to try again, and the server keeps
// answering its quick requests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/image/encode.h"
#include "base/tests/sync_test_support.h"
#include "core/op/op.h"
#include "rpc/server/waiting_places.h"
#include "rpc/tests/gated_engine.h"
#include "rpc/tests/mcp_test_fixture.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using testing::compact;
using testing::meta_status;

class McpWaitingPlaces : public testing::McpFixture {
 protected:
  void SetUp() override {
    McpFixture::SetUp();
    publish_app();
  }

  // The answer of a tool call as "null", another result, or "error {code} {message}",
  // from a client that waits as long as a held call may take on a loaded machine.
  std::future<std::string> call_tool(const std::string& session, std::string name, std::string arguments = "{}") {
    return std::async(std::launch::async, [this, session, name = std::move(name), arguments = std::move(arguments)] {
      httplib::Client client = running_.client();
      client.set_read_timeout(120, 0);
      const std::string body = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":")" + name +
                               R"(","arguments":)" + arguments + "}}";
      auto reply = client.Post("/mcp",
                               {{"Accept", "application/json, text/event-stream"},
                                {"Mcp-Session-Id", session},
                                {"MCP-Protocol-Version", "2025-06-18"}},
                               body, "application/json");
      if (!reply) return std::string("no reply");
      const json::Value answer = testing::sse_message(reply->body);
      if (const auto* error = answer.find("error"))
        return "error " + compact(*error->find("code")) + " " + error->find("message")->as_string();
      const auto* result = answer.find("result");
      return result ? result->find("content")->as_array().at(0).find("text")->as_string() : compact(answer);
    });
  }

  static std::ptrdiff_t answered(const std::vector<std::future<std::string>>& calls) {
    return std::ranges::count_if(calls, [](const auto& c) { return c.wait_for(0s) == std::future_status::ready; });
  }

  std::size_t project_places_taken() const { return running_.state->project_changes()->taken(); }
};

// A project whose job waits on an engine, as a translation waits on a
// stalled provider: every close waits for the job.
TEST_F(McpWaitingPlaces, ClosesPastTheProjectPlacesAndCallsPastTheSessionsAreRefusedAtOnce) {
  const std::string first = open_session();
  ASSERT_EQ(tool(first, "velumi.open_project", R"({"path":"busy.vlmproj","createName":"Busy"})").substr(0, 15),
            R"({"name":"Busy",)");
  app::App& app = running_.state->app();
  auto source = image::encode_png(image::DecodedImage{8, 8, image::kRgba8, std::vector<std::uint8_t>(256, 200)});
  auto blob = app.current_project()->blobs().put(*source);
  ASSERT_TRUE(blob);
  core::Page page{core::PageId::generate(), "page", 8, 8, {}};
  const core::Node source_node{core::NodeId::generate(), core::Transform{}, true,
                         core::ImageData{core::ImageRole::source, *blob, 1.0f, 8, 8, std::nullopt}};
  page.nodes.push_back(source_node.id, source_node);
  ASSERT_TRUE(app.apply(core::Op::AddPage{page, 0}));
  auto held = testing::hold_engine(app, "comic-text-detector");
  std::vector<std::future<std::string>> waiting;
  std::vector<std::future<std::string>> others;
  // Let go however the test ends, or the close at its end would wait forever.
  bool released = false;
  auto let_go = [&] {
    if (!std::exchange(released, true)) held->release.set_value();
  };
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } at_end{let_go};
  ASSERT_TRUE(tool(first, "velumi.start_pipeline", R"({"steps":["comic-text-detector"]})").starts_with(R"({"jobId")"));
  ASSERT_EQ(held->entered.wait_for(60s), std::future_status::ready);

  const std::size_t per_session = waiting_limits::session_tool_calls;
  const std::size_t places = waiting_limits::project_changes;
  const std::string session_refusal = "error -32603 too many tool calls of one session are waiting at once (8); "
                                      "try again in 1 s, when one has finished";
  const std::string project_refusal = "error -32603 too many project changes are waiting at once (16); "
                                      "try again in 1 s, when one has finished";

  // One session's calls up to its bound: each waits in a project place.
  for (std::size_t i = 0; i < per_session; ++i) waiting.push_back(call_tool(first, "velumi.close_project"));
  ASSERT_TRUE(sync::testing::eventually([&] { return project_places_taken() == per_session; }));
  // Its calls past the bound fail at once, whatever they ask.
  for (const char* name : {"velumi.close_project", "velumi.undo"})
    EXPECT_EQ(call_tool(first, name).get(), session_refusal) << name;

  // Two more sessions: their calls fill the project places, and the rest fail at once.
  for (int s = 0; s < 2; ++s) {
    const std::string session = open_session();
    for (std::size_t i = 0; i < per_session; ++i) others.push_back(call_tool(session, "velumi.close_project"));
  }
  const std::ptrdiff_t refused = std::ptrdiff_t(per_session + others.size() - places);
  EXPECT_TRUE(sync::testing::eventually([&] { return answered(others) == refused; }))
      << "answered while the job holds: " << answered(others);
  EXPECT_EQ(project_places_taken(), places);
  // The places are the project routes' own, and opening takes one as well.
  auto rest = running_.client().Delete("/api/v1/projects/current");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 429);
  EXPECT_EQ(call_tool(open_session(), "velumi.open_project", R"({"path":"busy.vlmproj"})").get(), project_refusal);
  EXPECT_EQ(meta_status(running_.server->port()), 200);
  EXPECT_EQ(compact(*call(first, "ping").find("result")), "{}");

  let_go();
  std::map<std::string, int> answers;
  for (auto* calls : {&waiting, &others})
    for (auto& call : *calls) ++answers[call.get()];
  EXPECT_EQ(answers, (std::map<std::string, int>{{"null", int(places)}, {project_refusal, int(refused)}}));
  EXPECT_EQ(project_places_taken(), 0u);
  EXPECT_EQ(app.current_project(), nullptr);
  EXPECT_EQ(tool(first, "velumi.close_project"), "null");
}

}  // namespace
}  // namespace velumi::rpc
