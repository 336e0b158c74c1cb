// What clients can hold of the server: slow and idle connections, unread
// event streams, and connections over the caps must not keep an ordinary
// request from being answered.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using testing::meta_status;
using testing::RawConnection;
using testing::start_server;

TEST(ServerConnections, MetaAnswersWhileSlowAndIdleClientsHoldConnections) {
  auto running = start_server();
  testing::publish_default_app(*running.state);
  const std::uint16_t port = running.server->port();

  // 100 clients trickle a request's head a byte at a time, 100 send nothing.
  std::vector<RawConnection> slow, idle;
  for (int i = 0; i < 100; ++i) {
    slow.emplace_back(port);
    slow.back().send("GET /api/v1/meta HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    idle.emplace_back(port);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& connection : slow) connection.send("a");
      std::this_thread::sleep_for(100ms);
    }
  });
  // Every one of them accepted and held before the requests are timed.
  for (int i = 0; i < 500 && running.server->open_connections() < 200; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running.server->open_connections(), 200u);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(meta_status(port), 200) << "round " << round;
  done = true;
  trickle.join();
}

TEST(ServerConnections, UnreadEventStreamsAreCappedAndLeaveRoomForRequests) {
  auto running = start_server();
  testing::publish_default_app(*running.state);
  const std::uint16_t port = running.server->port();
  const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // As many streams as the cap allows, each known to be open (its first
  // frame has come), then more: none of them is read again.
  std::vector<RawConnection> streams;
  for (std::size_t i = 0; i < ConnectionLimits{}.max_streams; ++i) {
    streams.emplace_back(port);
    streams.back().send(request);
    ASSERT_TRUE(streams.back().read_some().starts_with("HTTP/1.1 200")) << i;
  }
  // More, each read: 503 with its reason, then the close (a refused stream
  // does not keep its connection either).
  for (int i = 0; i < 136; ++i) {
    RawConnection extra(port);
    extra.send(request);
    std::string reply = extra.read_until_closed();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
    EXPECT_NE(reply.find(R"({"status":503,"message":"too many event streams"})"), std::string::npos) << reply;
  }
  EXPECT_EQ(meta_status(port), 200);

  // Streams that end give their places back.
  streams.clear();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  bool opened = false;
  for (int attempt = 0; attempt < 200 && !opened; ++attempt) {
    std::string first;
    client.Get("/api/v1/events", [&](const char* data, std::size_t size) {
      first.append(data, size);
      return false;  // the snapshot frame is enough
    });
    opened = first.starts_with("data: ");
    if (!opened) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(opened);
}

TEST(ServerConnections, SlowHeadersAndBodiesAreCutOffAtTheirDeadline) {
  ConnectionLimits limits;
  limits.header_deadline = 300ms;
  limits.body_deadline = 300ms;
  auto running = start_server({}, 1 << 20, limits);
  const std::uint16_t port = running.server->port();

  struct Row {
    std::string_view head;  // sent at once, then one byte every 50 ms
    std::string_view byte;
  };
  const Row rows[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", "a"},
      {"POST /api/v1/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 100000\r\n\r\n{\"a\":\"",
       "b"},
  };
  for (const auto& row : rows) {
    RawConnection connection(port);
    connection.send(row.head);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      // Bounded: the server is expected to give up long before.
      for (int i = 0; i < 400 && !done; ++i) {
        connection.send(row.byte);
        std::this_thread::sleep_for(50ms);
      }
    });
    // The server answers what it can (400 or 413 for the cut request) and
    // closes; a trickle that outlived it would keep the read going.
    std::string reply = connection.read_until_closed(10s);
    done = true;
    trickle.join();
    EXPECT_FALSE(reply.starts_with("HTTP/1.1 2")) << reply;
  }
}

TEST(ServerConnections, ConnectionsOverTheCapsAreRefused) {
  ConnectionLimits limits;
  limits.max_connections = 6;
  limits.max_connections_per_address = 3;
  auto running = start_server({}, 64, limits);
  const std::uint16_t port = running.server->port();
  // Served connections answer; a refused one gets 503 and is closed.
  auto refused = [&](RawConnection& connection) {
    connection.send("GET /x.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string reply = connection.read_until_closed();
    if (reply.starts_with("HTTP/1.1 404")) return false;
    EXPECT_NE(reply.find(R"({"status":503,"message":"too many connections"})"), std::string::npos) << reply;
    return true;
  };

  std::vector<RawConnection> held;
  for (int i = 0; i < 3; ++i) held.emplace_back(port, "127.0.0.1");
  RawConnection fourth_from_one(port, "127.0.0.1");
  EXPECT_TRUE(refused(fourth_from_one));
  for (int i = 0; i < 3; ++i) held.emplace_back(port, "127.0.0.2");
  RawConnection seventh(port, "127.0.0.3");
  EXPECT_TRUE(refused(seventh));
  // The held connections are served, and places come free as they end.
  EXPECT_FALSE(refused(held.front()));
  held.erase(held.begin());
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawConnection again(port, "127.0.0.3");
    served = !refused(again);
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace velumi::rpc
