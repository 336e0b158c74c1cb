// What one client can make the agent endpoint keep: sessions are capped (a
// burst of new ones never ends a session used moments ago), keep only what
// the server uses of their initialize parameters, bodies are capped, and
// errors quote a bounded excerpt of what was sent. The server's
// peak memory over all of it stays within a bound, and it keeps answering.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "base/sync/clock.h"
#include "base/tests/peak_memory.h"
#include "base/tests/sync_test_support.h"
#include "rpc/tests/mcp_test_fixture.h"
#include "rpc/wire/body_reading.h"

namespace velumi::rpc {
namespace {

using testing::compact;
using testing::meta_status;
using testing::RawConnection;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBodyCap = 16 * kMiB;

class McpSessions : public testing::McpFixture {
 public:
  // The reproductions below reach these through the fixture.
  using McpFixture::open_session;
  using McpFixture::running_;
  using McpFixture::send;
  using McpFixture::tool;

 protected:
  void SetUp() override {
    // The API's own body limit, so that the endpoint's cap is the one that
    // holds. Session activity is timed on a clock the test moves; it
    // outlives every server of the suite.
    static sync::ManualClock clock;
    clock_ = &clock;
    mcp::McpSettings settings;
    settings.clock = clock_;
    start(settings, wire::request_body_limit);
    publish_app();
  }


 public:
  sync::ManualClock* clock_ = nullptr;

  std::string post_raw(const std::string& session, std::string_view body) {
    return send("POST", body, {{"Mcp-Session-Id", session}}).body;
  }

  std::string post_head(std::string_view extra_headers) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
           "Content-Type: application/json\r\n" +
           std::string(extra_headers) + "\r\n";
  }
};

TEST_F(McpSessions, HostileRequestsAreBoundedAndTheServerKeepsAnswering) {
  const std::string long_text(4 * kMiB, 'p');

  struct Case {
    std::string name;
    std::function<void(McpSessions&)> check;
  };
  const std::vector<Case> cases = {
      {"200 initialize calls keep the 64 first sessions while all are recent",
       [](McpSessions& t) {
         std::vector<std::string> sessions;
         int refused = 0;
         for (int i = 0; i < 200; ++i) {
           t.clock_->advance(std::chrono::milliseconds(1));  // each session a moment younger
           auto reply = t.send("POST", testing::kInitialize);
           if (reply.status == 200) {
             sessions.push_back(reply.headers.find("Mcp-Session-Id")->second);
           } else {
             ++refused;
             EXPECT_EQ(reply.status, 503);
             EXPECT_EQ(reply.body, "Service Unavailable: too many sessions");
           }
         }
         EXPECT_EQ(sessions.size(), 64u);
         EXPECT_EQ(refused, 136);
         // The first session, active before the burst, still answers.
         EXPECT_EQ(t.send("POST", testing::kPing, {{"Mcp-Session-Id", sessions.front()}}).status, 200);
         // Idle for the while after which a session may give way: new ones
         // end the sessions idle longest.
         t.clock_->advance(mcp::McpSettings{}.evictable_after);
         EXPECT_EQ(t.send("POST", testing::kPing, {{"Mcp-Session-Id", sessions.back()}}).status, 200);
         const std::string fresh = t.open_session();
         EXPECT_EQ(t.send("POST", testing::kPing, {{"Mcp-Session-Id", sessions[1]}}).status, 404);
         for (const auto& kept : {sessions.front(), sessions.back(), fresh})
           EXPECT_EQ(t.send("POST", testing::kPing, {{"Mcp-Session-Id", kept}}).status, 200);
       }},
      {"64 busy sessions refuse a new one",
       [](McpSessions& t) {
         std::vector<RawConnection> streams;
         for (int i = 0; i < 64; ++i) {
           streams.emplace_back(t.running_.server->port());
           streams.back().send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                               "Mcp-Session-Id: " +
                               t.open_session() + "\r\n\r\n");
           ASSERT_TRUE(streams.back().read_some().starts_with("HTTP/1.1 200")) << i;
         }
         auto refused = t.send("POST", testing::kInitialize);
         EXPECT_EQ(refused.status, 503);
         EXPECT_EQ(refused.body, "Service Unavailable: too many sessions");
         // Once its stream has ended a session is idle, and after a while
         // it makes room.
         streams.clear();
         ASSERT_TRUE(sync::testing::eventually([&] { return t.running_.state->streams()->open() == 0; }))
             << t.running_.state->streams()->open() << " streams open";
         EXPECT_EQ(t.send("POST", testing::kInitialize).status, 503);
         t.clock_->advance(mcp::McpSettings{}.evictable_after);
         EXPECT_EQ(t.send("POST", testing::kInitialize).status, 200);
       }},
      {"initialize parameters of 12 MiB each are not kept",
       [](McpSessions& t) {
         const std::string padding(12 * kMiB, 'x');
         for (int i = 0; i < 24; ++i) {
           std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                              R"("2025-06-18","capabilities":{"pad":")" +
                              padding + R"("},"clientInfo":{"name":"big","version":"1"}}})";
           ASSERT_EQ(t.send("POST", body).status, 200) << i;
         }
       }},
      {"a declared body over 16 MiB is refused before it is sent",
       [](McpSessions& t) {
         std::string reply = testing::raw_exchange(
             t.running_.server->port(), t.post_head("Content-Length: " + std::to_string(kBodyCap + 1) + "\r\n"));
         EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
       }},
      {"a chunked body over 16 MiB is cut off at the cap",
       [](McpSessions& t) {
         RawConnection connection(t.running_.server->port());
         connection.send(t.post_head("Transfer-Encoding: chunked\r\n"));
         const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
         // Stops sending as soon as the server answers.
         std::string reply;
         for (std::size_t sent = 0; sent <= kBodyCap + 0x10000 && reply.empty(); sent += 0x10000) {
           connection.send(chunk);
           reply = connection.read_available();
         }
         if (reply.empty()) reply = connection.read_some(sync::testing::kPatience);
         EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 200);
       }},
      {"a 4 MiB path is quoted in 256 bytes",
       [&long_text](McpSessions& t) {
         std::string answer =
             t.tool(t.open_session(), "velumi.open_project", R"({"path":")" + long_text + R"(","createName":"P"})");
         EXPECT_TRUE(answer.starts_with("error -32602 agents may open or create only")) << answer.substr(0, 200);
         EXPECT_NE(answer.find(std::string(256, 'p') + "\u2026"), std::string::npos);
         EXPECT_EQ(answer.find(std::string(257, 'p')), std::string::npos);
       }},
      {"a 4 MiB method name is quoted in 256 bytes",
       [&long_text](McpSessions& t) {
         std::string body = t.post_raw(t.open_session(), R"({"jsonrpc":"2.0","id":3,"method":")" + long_text + R"("})");
         EXPECT_LT(body.size(), std::size_t{1024});
         EXPECT_NE(body.find(R"("message":")" + std::string(256, 'p') + "\u2026\""), std::string::npos) << body;
       }},
      {"a 4 MiB engine name is quoted in 256 bytes",
       [&long_text](McpSessions& t) {
         const std::string session = t.open_session();
         ASSERT_TRUE(t.tool(session, "velumi.open_project", R"({"path":"steps.vlmproj","createName":"S"})")
                         .starts_with(R"({"name":"S")"));
         std::string answer = t.tool(session, "velumi.start_pipeline", R"({"steps":[")" + long_text + R"("]})");
         EXPECT_EQ(answer, "error -32602 unknown engine: " + std::string(256, 'p') + "\u2026");
       }},
  };
  const velumi::testing::PeakMemory peak;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sessions of the rows before are idle long enough to make room.
    clock_->advance(mcp::McpSettings{}.evictable_after);
    c.check(*this);
    EXPECT_EQ(meta_status(running_.server->port()), 200);
  }
  // 24 sessions holding 12 MiB each would be 288 MiB; one request's
  // transient copies (the test client's included) stay well below the bound.
  EXPECT_LT(peak.growth_bytes(), 200 * kMiB);
}

}  // namespace
}  // namespace velumi::rpc
