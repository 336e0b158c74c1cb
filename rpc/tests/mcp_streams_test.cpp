// Streams a local client opens on "/mcp" and "/api/v1/events" share one cap
// below the connection caps: however many it opens, held and unread, the
// server still answers an ordinary request, and a new stream takes the
// place of the oldest rather than being refused.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/sync_test_support.h"
#include "rpc/tests/mcp_test_fixture.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using testing::compact;
using testing::meta_status;
using testing::RawConnection;

class McpStreams : public testing::McpFixture {
 public:
  // The reproductions below reach these through the fixture.
  using McpFixture::call;
  using McpFixture::open_session;
  using McpFixture::running_;

  std::uint16_t port() const { return running_.server->port(); }

  static std::string mcp_get(const std::string& session) {
    return "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session +
           "\r\n\r\n";
  }
  static constexpr std::string_view events_get = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // Opens a stream on a connection the test keeps and never reads again;
  // gives the head of the reply (the status line first).
  std::string hold(std::vector<RawConnection>& held, std::string_view request) {
    held.emplace_back(port());
    held.back().send(request);
    return held.back().read_some();
  }

  // Waits (bounded) until the server holds at most `open` streams.
  void wait_for_open_streams(std::size_t open) {
    EXPECT_TRUE(sync::testing::eventually([&] { return running_.state->streams()->open() <= open; }))
        << running_.state->streams()->open() << " streams open";
  }
};

TEST_F(McpStreams, HeldStreamsNeverLockOrdinaryRequestsOut) {
  struct Case {
    std::string name;
    ConnectionLimits limits;
    // Opens the streams of the reproduction and checks their replies.
    std::function<void(McpStreams&, std::vector<RawConnection>&)> attack;
  };
  const std::vector<Case> cases = {
      {"one session, 390 GET streams: each replaces the one before", {},
       [](McpStreams& t, std::vector<RawConnection>& held) {
         const std::string session = t.open_session();
         for (int i = 0; i < 390; ++i) {
           std::string head = t.hold(held, mcp_get(session));
           ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << i << ": " << head;
         }
         // The replaced streams end and close their connections; one place stays taken.
         t.wait_for_open_streams(1);
         EXPECT_EQ(t.running_.state->streams()->open(), 1u);
         EXPECT_TRUE(sync::testing::eventually([&] { return t.running_.server->open_connections() <= 2; }))
             << t.running_.server->open_connections() << " connections open";
       }},
      {"event streams fill the places: a session stream takes the oldest one's", {},
       [](McpStreams& t, std::vector<RawConnection>& held) {
         const std::string session = t.open_session();
         for (std::size_t i = 0; i < ConnectionLimits{}.max_streams; ++i)
           ASSERT_TRUE(t.hold(held, events_get).starts_with("HTTP/1.1 200")) << i;
         ASSERT_TRUE(t.hold(held, mcp_get(session)).starts_with("HTTP/1.1 200"));
         // The oldest event stream ends: its chunked body closes.
         EXPECT_TRUE(held.front().read_until_end("0\r\n\r\n").ends_with("0\r\n\r\n"));
         EXPECT_LE(t.running_.state->streams()->open(), ConnectionLimits{}.max_streams);
       }},
      {"session streams fill the places: an event stream takes the oldest one's", {},
       [](McpStreams& t, std::vector<RawConnection>& held) {
         std::vector<std::string> sessions;
         for (std::size_t i = 0; i < ConnectionLimits{}.max_streams; ++i) {
           sessions.push_back(t.open_session());
           ASSERT_TRUE(t.hold(held, mcp_get(sessions.back())).starts_with("HTTP/1.1 200")) << i;
         }
         ASSERT_TRUE(t.hold(held, events_get).starts_with("HTTP/1.1 200"));
         // The oldest session stream ends and closes; its session lives on
         // and may open a stream again (which the next oldest yields to).
         EXPECT_TRUE(held.front().read_until_closed().ends_with("0\r\n\r\n"));
         EXPECT_EQ(compact(*t.call(sessions.front(), "ping").find("result")), "{}");
         ASSERT_TRUE(t.hold(held, mcp_get(sessions.front())).starts_with("HTTP/1.1 200"));
         EXPECT_TRUE(held[1].read_until_closed().ends_with("0\r\n\r\n"));
       }},
      {"small connection caps keep a quarter for requests",
       [] {
         ConnectionLimits limits;
         limits.max_connections = 8;
         limits.max_connections_per_address = 8;
         return limits;
       }(),
       [](McpStreams& t, std::vector<RawConnection>& held) {
         EXPECT_EQ(t.running_.state->streams()->limit(), 6u);
         for (int i = 0; i < 8; ++i) ASSERT_TRUE(t.hold(held, events_get).starts_with("HTTP/1.1 200")) << i;
         // The two oldest gave way; six streams are open.
         for (int i = 0; i < 2; ++i) EXPECT_TRUE(held[i].read_until_end("0\r\n\r\n").ends_with("0\r\n\r\n")) << i;
         EXPECT_EQ(t.running_.state->streams()->open(), 6u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = {};
    start({}, std::size_t{1} << 20, c.limits);
    publish_app();
    std::vector<RawConnection> held;
    c.attack(*this, held);
    EXPECT_EQ(meta_status(port()), 200);
    // Streams that end give their places back.
    held.clear();
    wait_for_open_streams(0);
  }
}

TEST_F(McpStreams, ASecondStreamOfASessionEndsTheFirst) {
  const std::string session = open_session();
  std::vector<RawConnection> held;
  ASSERT_TRUE(hold(held, mcp_get(session)).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(hold(held, mcp_get(session)).starts_with("HTTP/1.1 200"));
  // The first one's chunked body ends ("0\r\n\r\n") and its connection closes.
  std::string rest = held.front().read_until_closed();
  EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << rest;
  // The session lives on, on its new stream.
  EXPECT_EQ(compact(*call(session, "ping").find("result")), "{}");
}

}  // namespace
}  // namespace velumi::rpc
