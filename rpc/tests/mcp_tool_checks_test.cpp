// Agent tools fail without side effects, as the HTTP routes do: a refused
// open leaves the open project open and writes nothing, a refused pipeline
// starts nothing, a started one is listed and announced like a route job,
// and browser pages of other origins are refused before anything runs,
// whatever the method.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "rpc/tests/mcp_test_fixture.h"

namespace velumi::rpc {
namespace {

namespace fs = std::filesystem;
using testing::compact;
using testing::kInitialize;
using testing::meta_status;

// Every path below `root`, relative and sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // Directory iteration has no specified order, hence the sort. Empty directories are listed too,
  // but a changed file content under the same name would not show.
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(entry.path().lexically_relative(root));
  std::ranges::sort(out);
  return out;
}

// Gives each test a running server, a published app and one session, with no project open. The
// base SetUp has to run first, since the session is opened by a request to its server.
class McpToolChecks : public testing::McpFixture {
 protected:
  void SetUp() override {
    McpFixture::SetUp();
    publish_app();
    session_ = open_session();
  }

  std::string open_result(std::string_view arguments) { return tool(session_, "velumi.open_project", arguments); }

  std::string session_;
};

TEST_F(McpToolChecks, RefusedOpensLeaveTheOpenProjectOpenAndWriteNothing) {
  ASSERT_TRUE(open_result(R"({"path":"p1.vlmproj","createName":"P1"})").starts_with(R"({"name":"P1")"));
  fs::create_directories(projects_root() / "bare.vlmproj");
  // Taken after both p1 and the empty bare directory exist, so any later difference comes from a
  // refused call.
  const std::vector<std::string> before = tree(scratch_.path());

  struct Case {
    std::string arguments;
    std::string error;  // the start of the tool's error
  };
  // Ends just before the directory the message goes on to name, so the cases compare only the
  // start of the answer.
  const std::string outside_rule = "error -32602 agents may open or create only project directories directly inside ";
  // Names that break the naming rule get -32602: no .vlmproj ending, a nested path, a parent step,
  // or capitals and spaces. Names that keep the rule get past it and fail with -32603 on what is
  // on disk: nothing there, no project.toml, or a directory already in use.
  const std::vector<Case> cases = {
      {R"({"path":"does-not-exist"})", outside_rule},
      {R"({"path":"does-not-exist.vlmproj"})",
       "error -32603 not a project directory: " + (projects_root() / "does-not-exist.vlmproj").string()},
      {R"({"path":"bare.vlmproj"})",
       "error -32603 missing project.toml at " + (projects_root() / "bare.vlmproj" / "project.toml").string()},
      {R"({"path":"p1.vlmproj/blobs"})", outside_rule},
      {R"({"path":"p1.vlmproj/cache/inner","createName":"I"})", outside_rule},
      {R"({"path":"hidden","createName":"H"})", outside_rule},
      {R"({"path":"Not A Slug.vlmproj","createName":"N"})", outside_rule},
      {R"({"path":"p1.vlmproj","createName":"Again"})",
       "error -32603 project directory not empty: " + (projects_root() / "p1.vlmproj").string()},
      {R"({"path":"../p1.vlmproj"})", outside_rule},
  };
  for (const auto& c : cases) {
    std::string answer = open_result(c.arguments);
    EXPECT_TRUE(answer.starts_with(c.error)) << c.arguments << ": " << answer;
    // An ASSERT, because the next line dereferences the project. The cases run in turn against the
    // same open project, so one that closed it would stop the test here.
    ASSERT_NE(running_.state->app().current_project(), nullptr) << c.arguments;
    EXPECT_EQ(running_.state->app().current_project()->summary().name, "P1") << c.arguments;
    EXPECT_EQ(tree(scratch_.path()), before) << c.arguments;
    EXPECT_EQ(meta_status(running_.server->port()), 200);
  }
  // What an agent makes is what the project list shows.
  auto listed = running_.client().Get("/api/v1/projects");
  ASSERT_TRUE(listed);
  // The listed id is the directory name without its .vlmproj ending.
  EXPECT_NE(listed->body.find(R"("id":"p1")"), std::string::npos) << listed->body;
}

TEST_F(McpToolChecks, PipelinesAreCheckedListedAndAnnouncedLikeRouteJobs) {
  ASSERT_TRUE(open_result(R"({"path":"jobs.vlmproj","createName":"Jobs"})").starts_with(R"({"name":"Jobs")"));
  struct Case {
    std::string steps;
    std::string error;  // empty: the job starts
  };
  // The refused cases must stay ahead of the one that starts: they expect an empty operation list,
  // and a finished job remains listed. The first case also shows that the error names the first
  // unknown step. An empty step list is a valid run that completes without any engine.
  const std::vector<Case> cases = {
      {R"(["no-such-engine","../../x"])", "error -32602 unknown engine: no-such-engine"},
      {R"(["../../x"])", "error -32602 unknown engine: ../../x"},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    std::string answer;
    // A refused call starts no job, so no jobFinished event would come; those cases name the
    // snapshot, which the stream sends on opening, instead.
    std::string stream = testing::events_while(
        running_,
        [&] { answer = tool(session_, "velumi.start_pipeline", R"({"steps":)" + c.steps + "}"); },
        c.error.empty() ? R"("event":"jobFinished")" : R"("event":"snapshot")");
    // Read after the events were collected, so a started job is expected here as completed, not
    // running.
    auto operations = running_.client().Get("/api/v1/operations");
    ASSERT_TRUE(operations);
    if (!c.error.empty()) {
      EXPECT_EQ(answer, c.error) << c.steps;
      EXPECT_EQ(operations->body, R"({"operations":[]})") << c.steps;
      continue;
    }
    ASSERT_TRUE(answer.starts_with(R"({"jobId":")")) << answer;
    // The opening {"jobId":" is 10 characters long, so the id begins at index 10, and 36 is the
    // length of a UUID in text form. The searches below use this id, which ties the events and the
    // list entry to this very call.
    const std::string id = answer.substr(10, 36);
    EXPECT_NE(stream.find(R"({"event":"jobStarted","id":")" + id + R"(","kind":"pipeline"})"), std::string::npos)
        << stream;
    EXPECT_NE(stream.find(R"({"event":"jobFinished","id":")" + id + R"(","status":"completed"})"), std::string::npos)
        << stream;
    EXPECT_NE(operations->body.find(R"({"id":")" + id + R"(","kind":"pipeline","status":"completed"})"),
              std::string::npos)
        << operations->body;
  }
}

// The project is taken, then shut to new jobs by a close before the run
// joins it: the call fails as with no project open at all.
TEST_F(McpToolChecks, APipelineWhoseProjectClosesDuringTheCallFindsNoProjectOpen) {
  ASSERT_TRUE(open_result(R"({"path":"closing.vlmproj","createName":"Closing"})").starts_with(R"({"name":"Closing")"));
  // Closes only the project's job list. The project itself stays current, so the tool still finds
  // it and fails later, when the run tries to join.
  running_.state->app().current_project()->jobs().close();
  EXPECT_EQ(tool(session_, "velumi.start_pipeline", R"({"steps":[]})"), "error -32600 no project open");
  auto operations = running_.client().Get("/api/v1/operations");
  ASSERT_TRUE(operations);
  EXPECT_EQ(operations->body, R"({"operations":[]})");
}

TEST_F(McpToolChecks, BrowserPagesOfOtherOriginsAreRefusedAsByTheApi) {
  // Built at run time, since the port belongs to the origin and is known only once the server is
  // up.
  const std::string own = "http://127.0.0.1:" + std::to_string(running_.server->port());
  // A call that would create a project if it ran, so the missing directory at the end shows that
  // the refusal came before the tool.
  const std::string create = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"velumi.open_project",)"
                             R"("arguments":{"path":"evil.vlmproj","createName":"Evil"}}})";
  struct Case {
    std::string name;
    std::string method;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  // Some refused cases carry only an Origin, others only Sec-Fetch-Site, so each header must be
  // enough to refuse by itself. Even same-site is refused; the accepted cases are same-origin or
  // have neither header. Headers may hold a name twice, and the case with two origins puts the
  // server's own first, so a check of the first value alone would let it through. Cases with a
  // valid session rule out a bad session as the cause.
  const std::vector<Case> cases = {
      {"cross-site tool call", "POST",
       {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}, {"Mcp-Session-Id", session_}}, create,
       403},
      {"foreign origin initialize", "POST", {{"Origin", "http://evil.example"}}, std::string(kInitialize), 403},
      {"same-site page", "POST", {{"Sec-Fetch-Site", "same-site"}, {"Mcp-Session-Id", session_}}, create, 403},
      {"null origin", "POST", {{"Origin", "null"}}, std::string(kInitialize), 403},
      {"own origin, then a foreign one", "POST", {{"Origin", own}, {"Origin", "http://evil.example"}},
       std::string(kInitialize), 403},
      {"cross-site delete", "DELETE", {{"Sec-Fetch-Site", "cross-site"}, {"Mcp-Session-Id", session_}}, "", 403},
      {"cross-site session stream", "GET", {{"Sec-Fetch-Site", "cross-site"}, {"Mcp-Session-Id", session_}}, "", 403},
      {"foreign origin session stream", "GET", {{"Origin", "http://evil.example"}, {"Mcp-Session-Id", session_}}, "",
       403},
      {"own origin", "POST", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, std::string(kInitialize), 200},
      {"no browser headers", "POST", {}, std::string(kInitialize), 200},
  };
  for (const auto& c : cases) {
    auto reply = send(c.method, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 403) {
      // The exact text tells this refusal apart from a 403 given for another reason.
      EXPECT_EQ(reply.body, "Forbidden: cross-origin request refused") << c.name;
    }
  }
  // Nothing that was refused ran: no project, and the session lives.
  EXPECT_FALSE(fs::exists(projects_root() / "evil.vlmproj"));
  EXPECT_EQ(running_.state->app().current_project(), nullptr);
  // The session answers although a cross-site DELETE named it, so that request did not end it.
  EXPECT_EQ(compact(*call(session_, "ping").find("result")), "{}");
  EXPECT_EQ(meta_status(running_.server->port()), 200);
}

}  // namespace
}  // namespace velumi::rpc
