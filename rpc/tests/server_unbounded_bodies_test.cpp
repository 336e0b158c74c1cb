// Bodies a client can make as long as it likes: of a method no route
// serves, compressed, or chunked with a line that never ends or chunks past
// the route's limit. Each is refused once its bound is passed, long before
// it is read whole, and the server's memory does not grow with it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/peak_memory.h"
#include "rpc/tests/server_test_support.h"
#include "rpc/wire/body_reading.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;

using testing::kMiB;

// Sends `head`, then `tail` again and again (at most `most` bytes, or until
// the server closes), and gives what the server answered meanwhile.
std::string flood(std::uint16_t port, const std::string& head, const std::string& tail, std::size_t most) {
  testing::RawConnection connection(port);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    if (!connection.send(head)) return;
    for (std::size_t sent = 0; sent < most && !done && connection.send(tail); sent += tail.size()) {
    }
  });
  std::string reply = connection.read_until_closed(10s);
  done = true;
  sender.join();
  return reply;
}

TEST(ServerUnboundedBodies, EachIsRefusedAtItsBoundAndNeverHeld) {
  auto running = testing::start_server({}, wire::request_body_limit);
  testing::publish_default_app(*running.state);
  const std::uint16_t port = running.server->port();
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string create = "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  std::string megabyte_chunk = "100000\r\n" + std::string(kMiB, 'a') + "\r\n";

  struct Row {
    std::string name;
    std::string head;  // with whatever starts the endless part
    std::string tail;  // sent again and again
    std::string status;
    std::string message;  // in the reply's body
  };
  const std::vector<Row> rows = {
      {"a method no route serves, a gigabyte declared",
       "PRI /x HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n", std::string(64 << 10, 'a'), "405",
       "method not allowed"},
      {"a method no route serves, chunked", "PRI /x HTTP/1.1\r\n" + host + chunked, megabyte_chunk, "405",
       "method not allowed"},
      {"a compressed body", create + "Content-Encoding: gzip\r\nContent-Length: 4194304\r\n\r\n",
       std::string(64 << 10, '\0'), "415", "Content-Encoding"},
      {"a chunk-size line that never ends", create + chunked, std::string(64 << 10, '0'), "400",
       "chunk line too long"},
      {"a chunk extension that never ends", create + chunked + "5;x=", std::string(64 << 10, 'a'), "400",
       "chunk line too long"},
      {"a trailer that never ends", create + chunked + "0\r\nX-Trailer: ", std::string(64 << 10, 'a'), "400",
       "chunk line too long"},
      {"one chunk past the route's limit", create + chunked + "1000001\r\n", std::string(64 << 10, 'a'), "413",
       "length limit exceeded"},
      {"chunks that add up past the route's limit", create + chunked, megabyte_chunk, "413",
       "length limit exceeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    velumi::testing::PeakMemory peak;
    const std::string reply = flood(port, row.head, row.tail, 256 * kMiB);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + row.status)) << reply.substr(0, 300);
    EXPECT_NE(reply.find(row.message), std::string::npos) << reply.substr(0, 300);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply.substr(0, 300);
    // Nothing of it held past a route's limit (16 MiB) and the reading's
    // own buffers.
    EXPECT_LT(peak.growth_bytes(), 40 * kMiB);
    EXPECT_EQ(testing::meta_status(port), 200);
  }
}

}  // namespace
}  // namespace velumi::rpc
