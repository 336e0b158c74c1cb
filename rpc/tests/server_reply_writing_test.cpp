// The writing of a reply on a socket: a status that has no body has no
// framing either, even when its handler set up a stream.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "rpc/server/reply_writing.h"

namespace velumi::rpc {
namespace {

// What `write_reply` sends for `res` to a request of `method` and
// `version`, read from the other end of a socket pair.
struct Written {
  std::string bytes;
  bool provider_called = false;
};

Written written_reply(int status, std::string_view method = "GET", std::string_view version = "HTTP/1.1") {
  std::array<int, 2> fds{};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
  Written out;
  HttpRequest req;
  req.method = std::string(method);
  req.version = std::string(version);
  HttpResponse res;
  res.status = status;
  res.set_chunked_content_provider("text/event-stream", [&](std::size_t, DataSink& sink) {
    out.provider_called = true;
    const bool written = sink.write("data", 4);
    sink.done();
    return written;
  });
  WaitingOnClient waiting;
  const ConnectionLimits limits;
  const std::atomic<bool> stopping{false};
  ClientSocket socket(fds[0], waiting, limits, stopping);
  EXPECT_TRUE(write_reply(socket, req, res, false, stopping));
  ::shutdown(fds[0], SHUT_WR);
  std::array<char, 4096> buffer;
  for (ssize_t n; (n = ::read(fds[1], buffer.data(), buffer.size())) > 0;) out.bytes.append(buffer.data(), n);
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

TEST(ReplyWriting, AStreamedReplyWhoseStatusHasNoBodyIsSentWithoutFraming) {
  struct Row {
    int status;
    std::string_view version;
  };
  const std::vector<Row> rows = {{204, "HTTP/1.1"}, {100, "HTTP/1.1"}, {103, "HTTP/1.1"},
                                 {304, "HTTP/1.1"}, {204, "HTTP/1.0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " to " + std::string(row.version));
    const Written reply = written_reply(row.status, "GET", row.version);
    EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 " + std::to_string(row.status) + " ")) << reply.bytes;
    EXPECT_TRUE(reply.bytes.ends_with("\r\n\r\n")) << reply.bytes;
    EXPECT_EQ(reply.bytes.find("Transfer-Encoding"), std::string::npos) << reply.bytes;
    EXPECT_EQ(reply.bytes.find("Content-Length"), std::string::npos) << reply.bytes;
    EXPECT_FALSE(reply.provider_called);
    // Nothing about it ends the connection.
    HttpRequest req;
    req.version = std::string(row.version);
    HttpResponse res;
    res.status = row.status;
    res.set_chunked_content_provider("text/plain", [](std::size_t, DataSink&) { return false; });
    EXPECT_FALSE(ends_by_closing(req, res));
  }
  // A stream with a body is chunked, and to HEAD says so without its chunks.
  const Written ok = written_reply(200);
  EXPECT_NE(ok.bytes.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << ok.bytes;
  EXPECT_TRUE(ok.bytes.ends_with("\r\n\r\n4\r\ndata\r\n0\r\n\r\n")) << ok.bytes;
  const Written head = written_reply(200, "HEAD");
  EXPECT_NE(head.bytes.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head.bytes;
  EXPECT_TRUE(head.bytes.ends_with("\r\n\r\n")) << head.bytes;
  EXPECT_FALSE(head.provider_called);
}

}  // namespace
}  // namespace velumi::rpc
