// A reply sent before its request's body was read whole ends the
// connection, whoever wrote it (the server's handlers or the HTTP library
// itself), and nothing the client sent after the refused head runs as a
// request: a cross-site page can put a whole request into the body of one
// that is refused early ("no-cors" fetch, text/plain body).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/tests/scratch_dir.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using testing::meta_status;
using testing::RawConnection;

// A request that creates a project, sent where only a body should be.
const std::string kProjectRequestBody = R"({"name":"smuggled"})";
const std::string kProjectRequest = "POST /api/v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(kProjectRequestBody.size()) + "\r\n\r\n" + kProjectRequestBody;

class ServerEarlyReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // Room for no large body: a body of a large-body route is refused (503)
    // once more than a few of its bytes are read, the rest left unread.
    options.body_budget = 16;
    running_ = testing::start_server_with(options);
    app::config::AppConfig config;
    config.data.path = scratch_.path();
    auto app = app::App::create(std::move(config), nullptr, false, running_.state->clone_bootstrap_handles(),
                                "0.0.0-test");
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
  }

  bool project_created() const {
    std::error_code error;
    const auto root = scratch_.path() / "projects";
    return std::filesystem::exists(root, error) && !std::filesystem::is_empty(root, error);
  }

  ScratchDir scratch_;
  testing::RunningServer running_;
};

TEST_F(ServerEarlyReplies, EveryReplyBeforeTheBodyEndsTheConnection) {
  const std::uint16_t port = running_.server->port();
  const std::string length = "Content-Length: " + std::to_string(kProjectRequest.size()) + "\r\n";
  const std::string host = "Host: 127.0.0.1\r\n";
  std::string many_lines;
  while (many_lines.size() <= ConnectionLimits{}.max_head) many_lines += "X-Many: " + std::string(100, 'b') + "\r\n";

  struct Row {
    std::string name;
    std::string head;  // the body is the request that creates a project
    std::string status;
  };
  const std::vector<Row> rows = {
      {"a path over 8 KiB", "POST /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + length + "\r\n", "414"},
      {"a header line between 8 and 64 KiB",
       "POST /api/v1/meta HTTP/1.1\r\n" + host + "X-Long: " + std::string(20000, 'a') + "\r\n" + length + "\r\n",
       "431"},
      {"a head over its cap", "POST /api/v1/meta HTTP/1.1\r\n" + host + many_lines + length + "\r\n", "431"},
      {"a request line the library refuses", "POST /api/v1/meta HTTP/1.7\r\n" + host + length + "\r\n", "400"},
      {"a method its path does not serve, with a range", "POST /api/v1/meta HTTP/1.1\r\n" + host +
           "Range: bytes=9-1\r\n" + length + "\r\n",
       "405"},
      {"two framings", "POST /api/v1/projects HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n" + length + "\r\n",
       "400"},
      {"a foreign origin with a text body",
       "POST /api/v1/projects HTTP/1.1\r\n" + host + "Origin: https://attacker.example\r\n"
           "Content-Type: text/plain\r\n" + length + "\r\n",
       "403"},
      {"a body longer than its route takes",
       "POST /api/v1/history/apply HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n"
           "Content-Length: 805306368\r\n\r\n",
       "413"},
      {"a body over the budget",
       "PUT /api/v1/pages/0190a0a0-0000-7000-8000-000000000000/masks/segment HTTP/1.1\r\n" + host +
           "Content-Type: image/png\r\nContent-Length: 65536\r\n\r\n",
       "503"},
      {"a body on a route that reads none", "GET /api/v1/meta HTTP/1.1\r\n" + host + length + "\r\n", "200"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection connection(port);
    connection.send(row.head + kProjectRequest);
    // Until the server closes, however long a loaded machine takes to.
    const std::string reply = connection.read_until_closed(std::chrono::minutes(1));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + row.status)) << reply.substr(0, 300);
    // One reply, and the server closed the connection after it.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply.substr(0, 600);
    const std::size_t close = reply.find("Connection: close\r\n");
    EXPECT_NE(close, std::string::npos) << reply.substr(0, 300);
    EXPECT_EQ(reply.find("Connection:", close + 1), std::string::npos) << reply.substr(0, 300);
    EXPECT_TRUE(connection.closed_within(std::chrono::milliseconds(0)));
    EXPECT_FALSE(project_created());
    EXPECT_EQ(meta_status(port), 200);
  }
  // The same request on its own creates the project.
  RawConnection connection(port);
  connection.send(kProjectRequest);
  EXPECT_TRUE(connection.read_some().starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(project_created());
}

// A body read to its end leaves the connection to the next request; a
// chunked one, whose end the library reads loosely, does not.
TEST_F(ServerEarlyReplies, OnlyABodyReadToItsEndKeepsTheConnection) {
  const std::uint16_t port = running_.server->port();
  RawConnection whole(port);
  whole.send("POST /api/v1/history/undo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}" +
             std::string("GET /api/v1/meta HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string both = whole.read_until_closed();
  EXPECT_TRUE(both.starts_with("HTTP/1.1 400")) << both;
  EXPECT_NE(both.find("HTTP/1.1 200", 1), std::string::npos) << both;

  RawConnection chunked(port);
  chunked.send("POST /api/v1/history/undo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               "2\r\n{}\r\n0\r\n\r\n" + kProjectRequest);
  const std::string one = chunked.read_until_closed();
  EXPECT_TRUE(one.starts_with("HTTP/1.1 400")) << one;
  EXPECT_EQ(one.find("HTTP/1.1", 1), std::string::npos) << one;
  EXPECT_FALSE(project_created());
}

}  // namespace
}  // namespace velumi::rpc
