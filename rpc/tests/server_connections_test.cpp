// What clients can hold of the server: slow and idle connections, slow
// bodies, unread event streams, and connections over the caps must not keep
// an ordinary request from being answered; overlong heads and concurrent
// large bodies must not take the server's memory.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/tests/peak_memory.h"
#include "base/tests/sync_test_support.h"
#include "rpc/server/client_socket.h"
#include "rpc/tests/server_test_support.h"
#include "rpc/wire/body_reading.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using testing::HeldRequests;
using testing::meta_status;
using testing::RawConnection;
using testing::start_server;

TEST(ServerConnections, MetaAnswersWhileSlowAndIdleClientsHoldConnections) {
  // The slow and idle clients hold their connections for longer than /meta
  // is waited for: a server whose requests wait for a held connection to end
  // is never answered in time, however loaded the machine.
  ConnectionLimits limits;
  limits.header_deadline = std::chrono::minutes(10);
  limits.keep_alive = std::chrono::minutes(10);
  limits.io_timeout = std::chrono::minutes(10);
  auto running = start_server({}, 64, limits);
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
  ASSERT_TRUE(sync::testing::eventually([&] { return running.server->open_connections() >= 200; }));
  ASSERT_EQ(running.server->open_connections(), 200u);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(meta_status(port), 200) << "round " << round;
  done = true;
  trickle.join();
}

TEST(ServerConnections, UnreadEventStreamsAreCappedAndGiveWayToNewOnes) {
  auto running = start_server();
  testing::publish_default_app(*running.state);
  const std::uint16_t port = running.server->port();
  const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::size_t cap = ConnectionLimits{}.max_streams;

  // As many streams as the cap allows, each known to be open (its first
  // frame has come), then more: none of them is read again.
  std::vector<RawConnection> streams;
  for (std::size_t i = 0; i < cap; ++i) {
    streams.emplace_back(port);
    streams.back().send(request);
    ASSERT_TRUE(streams.back().read_some().starts_with("HTTP/1.1 200")) << i;
  }
  // More open all the same: each takes the place of the oldest, which ends
  // (its chunked body closes), so one client holding every place cannot
  // keep another's stream out, and the streams stay within the cap.
  for (std::size_t i = 0; i < 136; ++i) {
    streams.emplace_back(port);
    streams.back().send(request);
    ASSERT_TRUE(streams.back().read_some().starts_with("HTTP/1.1 200")) << i;
    EXPECT_LE(running.state->streams()->open(), cap);
    EXPECT_TRUE(streams[i].read_until_end("0\r\n\r\n").ends_with("0\r\n\r\n")) << i;
  }
  EXPECT_EQ(meta_status(port), 200);

  // Streams that end give their places back.
  streams.clear();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  EXPECT_TRUE(sync::testing::eventually([&] {
    std::string first;
    client.Get("/api/v1/events", [&](const char* data, std::size_t size) {
      first.append(data, size);
      return false;  // the snapshot frame is enough
    });
    return first.starts_with("data: ");
  }));
  EXPECT_TRUE(sync::testing::eventually([&] { return running.state->streams()->open() == 0; }))
      << running.state->streams()->open() << " streams open";
}

TEST(ServerConnections, SlowHeadersAndBodiesAreCutOff) {
  ConnectionLimits deadlines;
  deadlines.header_deadline = 300ms;
  deadlines.body_deadline = 300ms;
  // A body within its deadline (a minute) but below the minimum rate.
  ConnectionLimits rate;
  rate.body_rate_grace = 300ms;

  struct Row {
    std::string_view name;
    ConnectionLimits limits;
    std::string_view head;  // sent at once, then one byte every 50 ms
    std::string_view byte;
  };
  const Row rows[] = {
      {"a head past its deadline", deadlines, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", "a"},
      {"a body past its deadline", deadlines,
       "POST /api/v1/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 100000\r\n\r\n{\"a\":\"",
       "b"},
      {"a body at 20 bytes a second", rate,
       "POST /api/v1/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 1000000\r\n\r\n{\"a\":\"",
       "b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto running = start_server({}, wire::request_body_limit, row.limits);
    testing::publish_default_app(*running.state);
    RawConnection connection(running.server->port());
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
    std::string reply = connection.read_until_closed(60s);
    done = true;
    trickle.join();
    EXPECT_FALSE(reply.starts_with("HTTP/1.1 2")) << reply;
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(meta_status(running.server->port()), 200);
  }
}

// `bytes` sent at `rate` bytes a second, counted from the first (a client
// that falls behind catches up), as chunks when `chunked`; the body's
// first `burst` bytes go at once, and then it pauses `pause`.
struct PacedUpload {
  std::size_t bytes;
  std::size_t rate;
  bool chunked = false;
  std::size_t burst = 0;
  std::chrono::milliseconds pause{};
};

void send_paced(RawConnection& connection, const PacedUpload& body) {
  const auto piece = [&](std::size_t size) {
    const std::string bytes(size, 'x');
    if (!body.chunked) return connection.send(bytes);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return connection.send(line + bytes + "\r\n");
  };
  std::size_t sent = 0;
  if (body.burst > 0) {
    if (!piece(body.burst)) return;
    sent = body.burst;
    std::this_thread::sleep_for(body.pause);  // the client's own pause
  }
  const auto start = std::chrono::steady_clock::now();
  while (sent < body.bytes) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto due = std::min(body.bytes, body.burst + static_cast<std::size_t>(seconds * static_cast<double>(body.rate)));
    if (due > sent && !piece(due - sent)) return;
    sent = std::max(sent, due);
    std::this_thread::sleep_for(10ms);
  }
  if (body.chunked) connection.send("0\r\n\r\n");
}

// Bodies held to 64 KiB/s over the last 2 s (and an eighth) of waiting,
// with a body deadline of 300 ms and an I/O time-out of 200 ms: a body that
// keeps four times its rate ends, however far past the body deadline its
// length takes it (declared, or chunked), and a body that ran ahead may
// pause past the I/O time-out while its window still holds its rate.
TEST(ServerConnections, BodiesThatKeepTheirRateEndPastTheBodyDeadlineAndMayPauseWithinTheirWindow) {
  ConnectionLimits limits;
  limits.body_deadline = 300ms;
  limits.io_timeout = 200ms;
  limits.body_rate_grace = 2s;
  limits.held_body_rate = 64 << 10;
  auto count_body = [](const RouteRequest& in, HttpResponse& res) {
    std::size_t total = 0;
    auto failure = in.read_body([&](std::string_view chunk) {
      total += chunk.size();
      return true;
    });
    res.status = failure ? 400 : 200;
    res.set_content(failure ? *failure : std::to_string(total), "text/plain");
  };
  Route route{"POST", "/test/paced", "paced", count_body, RouteGroup::prebootstrap};
  route.streams_body = true;
  auto running = start_server({route}, 1 << 20, limits);
  struct Row {
    const char* what;
    PacedUpload body;
  };
  constexpr std::size_t kKiB = 1024;
  const Row rows[] = {
      {"256 KiB declared, at 256 KiB/s: 1 s of a 4.3 s deadline", {256 * kKiB, 256 * kKiB}},
      {"256 KiB chunked, at 256 KiB/s", {256 * kKiB, 256 * kKiB, true}},
      {"256 KiB at once, a pause of 500 ms, 256 KiB more", {512 * kKiB, 256 * kKiB, false, 256 * kKiB, 500ms}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RawConnection connection(running.server->port());
    const std::string framing = row.body.chunked ? "Transfer-Encoding: chunked\r\n"
                                                 : "Content-Length: " + std::to_string(row.body.bytes) + "\r\n";
    ASSERT_TRUE(connection.send("POST /api/v1/test/paced HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                framing + "\r\n"));
    send_paced(connection, row.body);
    const std::string reply = connection.read_until_closed(sync::testing::kPatience);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + std::to_string(row.body.bytes))) << reply;
  }
}

// A head's wait ends either at its deadline (408) or because the client
// went away (no reply); a wait cut short of its end by a fraction of a
// millisecond was taken for the latter, and the 408 was never sent.
TEST(ServerConnections, AWaitThatTimesOutNeverEndsBeforeItsDeadline) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::atomic<bool> stopping{false};
  const std::chrono::microseconds waits[] = {0us, 300us, 999us, 1500us, 20'700us};
  for (const auto wait : waits) {
    for (const auto* stop : {&stopping, static_cast<const std::atomic<bool>*>(nullptr)}) {
      for (int i = 0; i < 10; ++i) {
        const auto until = std::chrono::steady_clock::now() + wait;
        EXPECT_FALSE(wait_for_socket(pair[0], POLLIN, until, stop));
        const auto early =
            std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        EXPECT_LE(early.count(), 0) << "a wait of " << wait.count() << " us ended " << early.count() << " us early";
      }
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

// Clients that each send a request's head and a byte of a body announced as
// 10 MB hold every place of their address, as 384 such clients would.
TEST(ServerConnections, SlowBodiesHoldingEveryPlaceGiveWayToNewRequests) {
  ConnectionLimits limits;
  limits.max_connections = 16;
  limits.max_connections_per_address = 8;
  // The bodies wait for as long as the test takes: only a new request ends them.
  limits.io_timeout = std::chrono::minutes(10);
  limits.body_deadline = std::chrono::minutes(10);
  limits.body_rate_grace = std::chrono::minutes(10);
  auto running = start_server({}, wire::request_body_limit, limits);
  testing::publish_default_app(*running.state);
  const std::uint16_t port = running.server->port();
  std::vector<RawConnection> dripping;
  for (int i = 0; i < 8; ++i) {
    dripping.emplace_back(port);
    dripping.back().send("POST /api/v1/history/apply HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: 10000000\r\n\r\n{");
  }
  // Accepted is not enough: a place is given up only by a connection already
  // waiting on its client, so a request ahead of the bodies' reads is refused.
  ASSERT_TRUE(sync::testing::eventually([&] { return running.server->connections_waiting_on_client() >= 8; }));
  ASSERT_EQ(running.server->open_connections(), 8u);
  // Each request takes the place of the body that has waited longest (the
  // requests' connections stay open, so each needs a place of its own).
  std::vector<RawConnection> asking;
  for (int round = 0; round < 3; ++round) {
    asking.emplace_back(port);
    asking.back().send("GET /api/v1/meta HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(asking.back().read_some().starts_with("HTTP/1.1 200")) << round;
  }
  const auto closed = [](RawConnection& connection) { return connection.closed_within(0ms); };
  EXPECT_TRUE(sync::testing::eventually([&] { return std::ranges::count_if(dripping, closed) >= 3; }));
  EXPECT_EQ(std::ranges::count_if(dripping, closed), 3);
}

// Only the time the server waits for the client counts against the body's
// rate, not the time its handler spends between reads (a page import
// decodes each image before it reads on).
TEST(ServerConnections, AHandlersOwnTimeDoesNotCountAgainstTheBodyRate) {
  ConnectionLimits limits;
  limits.body_rate_grace = 100ms;
  std::atomic<int> chunks{0};
  std::atomic<bool> rest_sent{false};
  auto slow_reader = [&](const RouteRequest& in, HttpResponse& res) {
    std::size_t total = 0;
    auto failure = in.read_body([&](std::string_view chunk) {
      total += chunk.size();
      ++chunks;
      chunks.notify_all();
      // The handler's own work, longer than the grace time; the rest of the
      // body is there when it reads on, so the server never waits for it.
      rest_sent.wait(false);
      std::this_thread::sleep_for(300ms);
      return true;
    });
    res.status = failure ? 400 : 200;
    res.set_content(std::to_string(total), "text/plain");
  };
  Route route{"POST", "/test/slow-reader", "slow_reader", slow_reader, RouteGroup::prebootstrap};
  route.streams_body = true;
  auto running = start_server({route}, 1 << 20, limits);
  RawConnection connection(running.server->port());
  connection.send("POST /api/v1/test/slow-reader HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  "Content-Length: 200\r\n\r\n" + std::string(100, 'a'));
  chunks.wait(0);  // the handler has the first half and works on it
  connection.send(std::string(100, 'b'));
  rest_sent = true;
  rest_sent.notify_all();
  const std::string reply = connection.read_until_closed(10s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n200")) << reply;
}

TEST(ServerConnections, OverlongHeadsAre431Or414AtBoundedMemory) {
  auto running = start_server();
  testing::publish_default_app(*running.state);
  const std::uint16_t port = running.server->port();
  constexpr std::size_t sent_per_connection = 16 << 20;
  const std::string header_line(64 << 10, 'a');
  std::string header_lines;
  while (header_lines.size() < (64 << 10)) header_lines += "X-Many: " + std::string(100, 'b') + "\r\n";

  struct Row {
    std::string_view name;
    std::string head;
    std::string_view repeated;  // sent after the head until the server closes
    std::string status;
    std::string message;
  };
  const Row rows[] = {
      {"a request line without its end", "GET /", header_line, "414", "request target too long"},
      {"a header line without its end", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ", header_line, "431",
       "request header fields too large"},
      {"header lines without end", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", header_lines, "431",
       "request header fields too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const velumi::testing::PeakMemory peak;
    std::vector<std::thread> clients;
    std::vector<std::string> replies(16);
    for (auto& reply : replies) {
      clients.emplace_back([&] {
        RawConnection connection(port);
        bool open = connection.send(row.head);
        for (std::size_t sent = 0; open && sent < sent_per_connection; sent += row.repeated.size())
          open = connection.send(row.repeated);
        reply = connection.read_until_closed();
      });
    }
    for (auto& client : clients) client.join();
    for (const auto& reply : replies) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + row.status)) << reply.substr(0, 200);
      EXPECT_NE(reply.find(R"({"status":)" + row.status + R"(,"message":")" + row.message + R"("})"),
                std::string::npos);
    }
    // 16 connections of 16 MiB each: 256 MiB held, were the head not capped.
    EXPECT_LT(peak.growth_bytes(), std::uint64_t{48} << 20);
    EXPECT_EQ(meta_status(port), 200);
  }
}

// Twelve bodies of 32 MiB at once, with room for one and a half of them. A
// handler holds its request (and the buffered body) until the test lets it
// go, so the bodies meet.
TEST(ServerConnections, BufferedBodiesShareOneMemoryBudget) {
  constexpr std::size_t body = 32 << 20;
  ServerOptions options;
  options.body_limit = body;
  options.body_budget = body + body / 2;
  HeldRequests gate;
  Route held = gate.route("POST", "/test/held-body");
  held.body_limit = body;
  auto running = testing::start_server_with(options, {held});
  testing::publish_default_app(*running.state);
  const std::uint16_t port = running.server->port();
  const std::string chunk(1 << 20, 'x');
  const velumi::testing::PeakMemory peak;
  std::vector<std::string> replies(12);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (auto& reply : replies) {
    clients.emplace_back([&] {
      RawConnection connection(port);
      bool open = connection.send("POST /api/v1/test/held-body HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                  "Content-Length: " + std::to_string(body) + "\r\n\r\n");
      for (std::size_t sent = 0; open && sent < body; sent += chunk.size()) open = connection.send(chunk);
      reply = connection.read_until_closed(20s);
      ++answered;
      answered.notify_all();
    });
  }
  // One body fits whole and is held; the others find no room to grow.
  for (int seen = answered; seen < 11; seen = answered) answered.wait(seen);
  ASSERT_TRUE(gate.wait_for(1));
  EXPECT_EQ(gate.entered(), 1);
  // 384 MiB held, unbudgeted; budgeted, the claims stay within 48 MiB (what
  // the allocator keeps of the blocks the buffers grew out of comes on top).
  EXPECT_LT(peak.growth_bytes(), std::uint64_t{192} << 20);
  gate.open();
  for (auto& client : clients) client.join();
  EXPECT_EQ(std::ranges::count_if(replies, [](const std::string& r) { return r.starts_with("HTTP/1.1 204"); }), 1);
  for (const auto& reply : replies) {
    if (reply.starts_with("HTTP/1.1 204")) continue;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply.substr(0, 300);
    EXPECT_TRUE(reply.ends_with("Failed to buffer the request body: the request bodies in progress hold all the "
                                "memory set aside for them"))
        << reply.substr(0, 300);
  }
  EXPECT_EQ(meta_status(port), 200);
}

TEST(ServerConnections, ConnectionsOverTheCapsTakeWaitingPlacesOrAreRefused) {
  ConnectionLimits limits;
  limits.max_connections = 6;
  limits.max_connections_per_address = 3;
  limits.keep_alive = 60s;  // only the caps end an idle connection here
  HeldRequests gate;
  auto running = start_server({gate.route()}, 64, limits);
  const std::uint16_t port = running.server->port();
  // Served connections answer; a refused one gets 503 and is closed.
  auto refused = [&](RawConnection& connection) {
    connection.send("GET /x.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string reply = connection.read_until_closed();
    if (reply.starts_with("HTTP/1.1 404")) return false;
    EXPECT_NE(reply.find(R"({"status":503,"message":"too many connections"})"), std::string::npos) << reply;
    return true;
  };
  auto hold = [&](std::vector<RawConnection>& held, const char* source) {
    held.emplace_back(port, source);
    held.back().send("GET /api/v1/test/held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  };

  // Connections whose requests are being answered keep their places.
  std::vector<RawConnection> from_one, from_two;
  for (int i = 0; i < 3; ++i) hold(from_one, "127.0.0.1");
  ASSERT_TRUE(gate.wait_for(3));
  RawConnection fourth_from_one(port, "127.0.0.1");
  EXPECT_TRUE(refused(fourth_from_one));
  for (int i = 0; i < 3; ++i) hold(from_two, "127.0.0.2");
  ASSERT_TRUE(gate.wait_for(6));
  RawConnection seventh(port, "127.0.0.3");
  EXPECT_TRUE(refused(seventh));

  // Answered, they wait idle for their next request: a connection over a
  // cap now takes the place of one of them, of its own address for the
  // cap of an address.
  gate.open();
  for (auto* held : {&from_one, &from_two})
    for (auto& connection : *held) EXPECT_TRUE(connection.read_some().starts_with("HTTP/1.1 204"));
  RawConnection again_from_one(port, "127.0.0.1");
  EXPECT_FALSE(refused(again_from_one));
  // The place was taken before the new connection was served: one of the
  // first address's connections is ending, none of the second's.
  const auto closed = [](RawConnection& connection) { return connection.closed_within(0ms); };
  EXPECT_TRUE(sync::testing::eventually([&] { return std::ranges::count_if(from_one, closed) > 0; }));
  EXPECT_EQ(std::ranges::count_if(from_one, closed), 1);
  EXPECT_EQ(std::ranges::count_if(from_two, closed), 0);
  RawConnection from_three(port, "127.0.0.3");
  EXPECT_FALSE(refused(from_three));
}

}  // namespace
}  // namespace velumi::rpc
