// Requests read strictly: a head with bare LF line ends or a folded line is
// refused with 400 and nothing after it runs; a Transfer-Encoding that is
// not exactly "chunked" is refused, not decoded; "100 Continue" goes out
// only for a body that a route reads; a malformed or non-byte Range is
// ignored; every 503 says when to come back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/tests/scratch_dir.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

const std::string kCreateProjectBody = R"({"name":"smuggled"})";
const std::string kCreateProject = "POST /api/v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(kCreateProjectBody.size()) + "\r\n\r\n" + kCreateProjectBody;

const std::string kMetaThenClose = "GET /api/v1/meta HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST(ServerStrictReading, EachRequestIsReadAsItsHeadSays) {
  ScratchDir scratch;
  ServerOptions options;
  // Room for no large body: a mask upload is refused for the budget once
  // more than a few of its bytes have come.
  options.body_budget = 16;
  auto running = testing::start_server_with(options);
  app::config::AppConfig config;
  config.data.path = scratch.path();
  auto app = app::App::create(std::move(config), nullptr, false, running.state->clone_bootstrap_handles(),
                              "0.0.0-test");
  ASSERT_TRUE(app) << app.error().to_string();
  ASSERT_EQ(running.state->publish_app(*app), nullptr);
  const std::uint16_t port = running.server->port();
  const auto project_created = [&] {
    std::error_code error;
    const auto root = scratch.path() / "projects";
    return std::filesystem::exists(root, error) && !std::filesystem::is_empty(root, error);
  };

  struct Row {
    std::string name;
    std::string request;  // followed by a request that creates a project
    std::string reply_start;
    std::string in_reply;  // a header or a message the reply must hold
  };
  const std::vector<Row> rows = {
      {"header lines that end in a bare LF",
       "POST /api/v1/projects HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 0\n\n", "HTTP/1.1 400", "malformed line ending"},
      {"a bare LF after a head the host check refuses",
       "GET /api/v1/meta HTTP/1.1\r\nHost: attacker.example\n\r\n", "HTTP/1.1 400", "malformed line ending"},
      {"a folded header line", "GET /api/v1/meta HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Folded: a\r\n b\r\n\r\n",
       "HTTP/1.1 400", "folded header line"},
      {"a percent-encoded blank after chunked",
       "POST /api/v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked%20\r\n\r\n", "HTTP/1.1 400",
       "unsupported Transfer-Encoding"},
      {"a body that waits for 100 Continue, refused first",
       "POST /api/v1/projects HTTP/1.1\r\nHost: attacker.example\r\nExpect: 100-continue\r\nContent-Length: 19\r\n\r\n",
       "HTTP/1.1 403", "host not allowed"},
      {"a range whose end is before its start", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=9-1\r\n\r\n",
       "HTTP/1.1 200", "<!doctype html>"},
      {"a range of another unit", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: items=0-1\r\n\r\n", "HTTP/1.1 200",
       "<!doctype html>"},
      {"a byte range", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-4\r\n\r\n", "HTTP/1.1 206",
       "<!doc"},
      {"a body over the budget",
       "PUT /api/v1/pages/0190a0a0-0000-7000-8000-000000000000/masks/segment HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Content-Type: image/png\r\nContent-Length: 65536\r\n\r\n",
       "HTTP/1.1 503", "Retry-After: 1\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RawConnection connection(port);
    // A request that is answered keeps its connection for the next one.
    const bool answered = row.reply_start.starts_with("HTTP/1.1 2");
    connection.send(row.request + (answered ? kMetaThenClose : kCreateProject));
    const std::string reply = connection.read_until_closed();
    EXPECT_TRUE(reply.starts_with(row.reply_start)) << reply.substr(0, 300);
    EXPECT_NE(reply.find(row.in_reply), std::string::npos) << reply.substr(0, 300);
    EXPECT_EQ(reply.find("HTTP/1.1 100"), std::string::npos) << reply.substr(0, 300);
    if (answered) {
      EXPECT_NE(reply.find("HTTP/1.1 200", 1), std::string::npos) << reply.substr(0, 600);
      continue;
    }
    // A refused request ends its connection: what followed never ran.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply.substr(0, 600);
    EXPECT_FALSE(project_created());
  }
}

}  // namespace
}  // namespace velumi::rpc
