// A request whose body two readers could delimit differently is refused
// with 400 and its connection closed: nothing after the headers runs as a
// request of its own (request smuggling).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "rpc/server/request_framing.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using testing::meta_status;
using testing::RawConnection;
using testing::start_server;

// Counts the requests that reach it: a smuggled one shows as a count.
struct SmugglingTarget {
  std::shared_ptr<std::atomic<int>> hits = std::make_shared<std::atomic<int>>(0);

  std::vector<Route> routes() const {
    auto echo = [](const RouteRequest& in, HttpResponse& res) { res.set_content(in.body, "text/plain"); };
    auto count = [hits = hits](const RouteRequest&, HttpResponse& res) {
      ++*hits;
      res.status = 204;
    };
    return {Route{"POST", "/test/echo", "echo", echo, RouteGroup::prebootstrap},
            Route{"DELETE", "/test/target", "target", count, RouteGroup::prebootstrap}};
  }
};

// Closes its connection once answered, so that a reader sees the end.
constexpr std::string_view kSmuggled =
    "DELETE /api/v1/test/target HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST(ServerFraming, AmbiguousBodiesAreRefusedAndNothingAfterThemRuns) {
  SmugglingTarget target;
  auto running = start_server(target.routes(), 1 << 20);
  testing::publish_default_app(*running.state);
  const std::uint16_t port = running.server->port();
  const std::string head = "POST /api/v1/test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string smuggled_length = std::to_string(kSmuggled.size());

  struct Row {
    std::string name;
    std::string headers;  // between the request line's host and the blank line
    std::string body;     // sent right after the blank line, then the smuggled request
    std::string message;
  };
  const std::vector<Row> rows = {
      {"Content-Length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
       "both Content-Length and Transfer-Encoding"},
      {"chunked and Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: " + smuggled_length + "\r\n",
       "0\r\n\r\n", "both Content-Length and Transfer-Encoding"},
      {"two different lengths", "Content-Length: 0\r\nContent-Length: " + smuggled_length + "\r\n", "",
       "conflicting Content-Length values"},
      {"a length list", "Content-Length: 0, " + smuggled_length + "\r\n", "", "malformed Content-Length"},
      {"a signed length", "Content-Length: +0\r\n", "", "malformed Content-Length"},
      {"a coding other than chunked", "Transfer-Encoding: gzip\r\n", "", "unsupported Transfer-Encoding"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"a blank before the colon", "Content-Length : " + smuggled_length + "\r\n", "",
       "malformed header field name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection connection(port);
    connection.send(head + row.headers + "\r\n" + row.body + std::string(kSmuggled));
    const std::string reply = connection.read_until_closed();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    EXPECT_NE(reply.find(R"({"status":400,"message":")" + row.message + R"("})"), std::string::npos) << reply;
    // One reply, then the close: the bytes after the head were not read as
    // a request.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
    EXPECT_EQ(*target.hits, 0);
    EXPECT_EQ(meta_status(port), 200);
  }

  // Framing with one reading is served. A body of declared length read to
  // its end leaves the connection to the next request; a chunked body ends
  // it (the library reads a chunked body's end loosely), and what follows
  // is not read.
  struct Served {
    std::string name;
    std::string headers;
    std::string body;
    bool goes_on;
  };
  const std::vector<Served> served = {
      {"one length", "Content-Length: 5\r\n", "hello", true},
      {"the same length twice", "Content-Length: 5\r\nContent-Length: 005\r\n", "hello", true},
      {"chunked in any case", "Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", false},
  };
  int hits = 0;
  for (const auto& row : served) {
    SCOPED_TRACE(row.name);
    RawConnection connection(port);
    connection.send(head + row.headers + "\r\n" + row.body + std::string(kSmuggled));
    const std::string reply = connection.read_until_closed();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    if (row.goes_on) {
      // The next request on the connection is an ordinary one.
      EXPECT_NE(reply.find("hello" "HTTP/1.1 204"), std::string::npos) << reply;
      ++hits;
    } else {
      EXPECT_TRUE(reply.ends_with("hello")) << reply;
    }
    EXPECT_EQ(*target.hits, hits);
  }
}

TEST(ServerFraming, RefusalReasons) {
  struct Row {
    std::vector<HeaderField> fields;
    std::optional<std::string> refusal;
  };
  const Row rows[] = {
      {{}, std::nullopt},
      {{{"Content-Length", "12"}, {"Host", "a"}}, std::nullopt},
      {{{"content-length", "12"}, {"CONTENT-LENGTH", " 012 "}}, std::nullopt},
      {{{"Transfer-Encoding", "chunked"}}, std::nullopt},
      {{{"Content-Length", "12"}, {"Content-Length", "13"}}, "conflicting Content-Length values"},
      {{{"Content-Length", ""}}, "malformed Content-Length"},
      {{{"Content-Length", "1e9"}}, "malformed Content-Length"},
      {{{"Content-Length", "-1"}}, "malformed Content-Length"},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}}, "both Content-Length and Transfer-Encoding"},
      {{{"Transfer-Encoding", "gzip, chunked"}}, "unsupported Transfer-Encoding"},
      {{{"Transfer-Encoding", "chunked, gzip"}}, "unsupported Transfer-Encoding"},
      {{{"Transfer-Encoding", "identity"}}, "unsupported Transfer-Encoding"},
      {{{"X Header", "a"}}, "malformed header field name"},
      {{{"", "a"}}, "malformed header field name"},
      {{{"X-\x01", "a"}}, "malformed header field name"},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto& field : row.fields) shown += std::string(field.name) + ": " + std::string(field.value) + "; ";
    EXPECT_EQ(framing_refusal(row.fields), row.refusal) << shown;
  }
}

}  // namespace
}  // namespace velumi::rpc
