// Clients that ask for a large reply and read it slowly or never: those
// that never read wait on their clients (a new connection takes their
// place), hold no copy of the reply, and end once their writes stall past
// the write deadline; those that read above the minimum rate (or keep it
// on average, late) get the whole reply and keep their places, and those
// well below it are cut off.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/peak_memory.h"
#include "base/tests/sync_test_support.h"
#include "rpc/api/api_router.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLargeReply = std::size_t{4} << 20;

// One file of `size` bytes, shared by every request as the embedded
// interface's are.
class LargeAsset final : public UiAssetSource {
 public:
  explicit LargeAsset(std::size_t size)
      : asset_(std::make_shared<const UiAsset>(UiAsset{std::string(size, 'x'), "application/octet-stream"})) {}
  std::optional<UiAsset> get(std::string_view path) const override {
    if (path != "large.bin") return std::nullopt;
    return *asset_;
  }
  std::shared_ptr<const UiAsset> get_shared(std::string_view path) const override {
    return path == "large.bin" ? asset_ : nullptr;
  }

 private:
  std::shared_ptr<const UiAsset> asset_;
};

struct LargeReplyServer {
  std::shared_ptr<RpcState> state;
  std::unique_ptr<HttpServer> server;
};

LargeReplyServer serve_large_asset(ConnectionLimits limits, std::size_t size = kLargeReply) {
  LargeReplyServer served;
  served.state = RpcState::create(nullptr);
  ServerOptions options;
  options.port = 0;
  options.limits = limits;
  auto server = HttpServer::bind(options, served.state, api_router(served.state), std::make_shared<LargeAsset>(size));
  if (!server) throw std::runtime_error(server.error().to_string());
  served.server = std::move(*server);
  served.server->start();
  return served;
}

// A client with a 4 KiB receive buffer, from `source`, that sends four
// requests for the large file and never reads.
testing::RawConnection non_reader(std::uint16_t port, const char* source) {
  testing::RawConnection connection(port, source, 4096);
  std::string requests;
  for (int i = 0; i < 4; ++i) requests += "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_TRUE(connection.send(requests));
  return connection;
}

TEST(ServerStalledReaders, ClientsThatDoNotReadGiveWayAndHoldNoCopyOfTheReply) {
  ConnectionLimits limits;
  limits.max_connections = 64;
  limits.max_connections_per_address = 32;
  // The stalled writers stay until the test ends: only giving way frees a
  // place, however long a loaded machine takes to get there.
  limits.io_timeout = std::chrono::minutes(10);
  limits.write_rate_grace = std::chrono::minutes(10);
  auto served = serve_large_asset(limits);
  testing::publish_default_app(*served.state);
  const std::uint16_t port = served.server->port();

  velumi::testing::PeakMemory peak;
  // Every place taken: the whole cap of 127.0.0.1, the rest of the total
  // from another address.
  std::vector<testing::RawConnection> stalled;
  for (int i = 0; i < 32; ++i) stalled.push_back(non_reader(port, "127.0.0.1"));
  for (int i = 0; i < 32; ++i) stalled.push_back(non_reader(port, "127.0.0.2"));
  ASSERT_TRUE(sync::testing::eventually([&] { return served.server->open_connections() >= 64; }));
  ASSERT_EQ(served.server->open_connections(), 64u);
  // Accepted is not enough: only a connection already stalled in its
  // writes waits on its client and gives way.
  ASSERT_TRUE(sync::testing::eventually([&] { return served.server->connections_waiting_on_client() >= 64; }));

  // A stalled writer waits on its client: a new client of its address
  // takes its place.
  for (int round = 0; round < 4; ++round) EXPECT_EQ(testing::meta_status(port), 200) << "round " << round;
  // 64 connections, each with four 4 MiB replies asked for: a copy per
  // reply would be a gigabyte; each writes from the one shared buffer.
  EXPECT_LT(peak.growth_bytes(), std::uint64_t{64} << 20);
}

TEST(ServerStalledReaders, AWriteThatStallsPastItsDeadlineEndsTheConnection) {
  ConnectionLimits limits;
  limits.io_timeout = 300ms;
  limits.write_rate_grace = 600ms;
  auto served = serve_large_asset(limits);
  {
    auto stalled = non_reader(served.server->port(), "127.0.0.1");
    ASSERT_TRUE(sync::testing::eventually([&] { return served.server->open_connections() > 0; }));
    ASSERT_EQ(served.server->open_connections(), 1u);
    // The client never reads and stays connected: only the write deadline
    // ends the connection.
    EXPECT_TRUE(sync::testing::eventually([&] { return served.server->open_connections() == 0; }));
  }
}

// Limits of a shorter time scale, for replies that take seconds rather than
// minutes: the minimum rate is 256 KiB/s, and a send buffer of 512 KiB is
// reported writable only once about 170 KiB have drained, which the
// minimum rate takes longer than the I/O time-out to do.
constexpr std::uint64_t kMinimumRate = 256 << 10;
constexpr std::size_t kSlowReply = std::size_t{1} << 20;

ConnectionLimits scaled_write_limits() {
  ConnectionLimits limits;
  limits.min_write_rate = kMinimumRate;
  limits.io_timeout = 400ms;
  limits.write_rate_grace = 1s;
  limits.send_buffer = 256 << 10;  // the kernel doubles it
  return limits;
}

// GETs the large file on `connection` and reads the reply at `rate` bytes
// a second, counted from the request (from `late` after it: the client
// keeps the rate on average, that far behind it); the bytes of its body
// that arrived before the connection ended (or before 5 s passed without a
// byte).
std::size_t body_read_at(testing::RawConnection& connection, std::uint64_t rate,
                         std::chrono::milliseconds late = {}) {
  const auto start = std::chrono::steady_clock::now() + late;
  EXPECT_TRUE(connection.send("GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string head;
  std::size_t body = 0;
  for (std::size_t got = 0;;) {
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (static_cast<double>(got) > elapsed * static_cast<double>(rate)) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const std::string more = connection.read_some();
    if (more.empty()) break;
    got += more.size();
    if (head.find("\r\n\r\n") != std::string::npos) {
      body += more.size();
      continue;
    }
    head += more;
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) body = head.size() - end - 4;
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head.substr(0, 200);
  return body;
}

// Each side of the rule with room to spare, so that a loaded machine's
// delays decide nothing: readers at twice the minimum rate and faster get
// the whole reply though the server's writes find no room in the send
// buffer for longer than the I/O time-out; readers at half and a quarter
// of it are cut off long before the reply's end.
TEST(ServerSlowReaders, ReadersWellAboveTheMinimumRateGetTheWholeReplyAndReadersWellBelowAreCut) {
  auto served = serve_large_asset(scaled_write_limits(), kSlowReply);
  const std::uint16_t port = served.server->port();
  struct Row {
    std::uint64_t rate;
    bool whole;
  };
  const std::vector<Row> rows = {{2 * kMinimumRate, true},
                                 {4 * kMinimumRate, true},
                                 {8 * kMinimumRate, true},
                                 {kMinimumRate / 2, false},
                                 {kMinimumRate / 4, false}};
  std::vector<std::size_t> received(rows.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    readers.emplace_back([&, i] {
      // What a slow reader's system takes ahead of it counts as taken: a
      // small receive buffer keeps that small.
      testing::RawConnection connection(port, "127.0.0.1", rows[i].whole ? 0 : 16 << 10);
      received[i] = body_read_at(connection, rows[i].rate);
    });
  }
  for (auto& reader : readers) reader.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].whole) {
      EXPECT_EQ(received[i], kSlowReply) << rows[i].rate << " B/s";
    } else {
      // Cut off a few grace times in: well short of the eight (sixteen)
      // seconds the whole reply would take.
      EXPECT_LT(received[i], kSlowReply * 3 / 4) << rows[i].rate << " B/s";
    }
  }
}

// A client that keeps the minimum rate on average but runs late by a few
// hundred milliseconds (a busy machine, a paused reader) is behind the
// rate at every moment, never by more than the grace time: it gets the
// whole reply. The rule gives each reply the grace time of credit over
// the minimum rate, not the rate with nothing to spare once the grace
// time has passed. Its receive buffer is small, so that what its system
// takes ahead of it covers little of the delay.
TEST(ServerSlowReaders, AReaderThatKeepsTheMinimumRateOnAverageButRunsLateGetsTheWholeReply) {
  ConnectionLimits limits = scaled_write_limits();
  limits.write_rate_grace = 2s;
  auto served = serve_large_asset(limits, kSlowReply);
  testing::RawConnection connection(served.server->port(), "127.0.0.1", 16 << 10);
  EXPECT_EQ(body_read_at(connection, kMinimumRate, 400ms), kSlowReply);
}

// A client that reads the first 8 MiB of a large reply at once and then
// drips (4 KiB every 50 ms, under a third of the minimum rate, so that it
// never stalls): what it took at once counts for the grace time only, and
// it is cut while it still drips, where its burst alone was worth half a
// minute at the minimum rate and the drip lasts twenty seconds at least.
TEST(ServerSlowReaders, AReaderThatBurstsAndThenDripsIsCutWhileItDrips) {
  constexpr std::size_t kReply = std::size_t{24} << 20;
  constexpr std::size_t kBurst = std::size_t{8} << 20;
  constexpr int kRounds = 400;
  auto served = serve_large_asset(scaled_write_limits(), kReply);
  testing::RawConnection connection(served.server->port(), "127.0.0.1", 16 << 10);
  ASSERT_TRUE(connection.send("GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  // While the server still writes, bytes wait for the client at every read.
  std::size_t got = 0;
  while (got < kBurst) {
    const std::string more = connection.read_some(sync::testing::kPatience);
    ASSERT_FALSE(more.empty()) << "cut in its burst, at " << got;
    got += more.size();
  }
  // The server's end is closed once its place is gone; what it wrote
  // before still reaches the client, slowly.
  int round = 0;
  for (; round < kRounds && served.server->open_connections() > 0; ++round) {
    const std::string more = connection.read_some(sync::testing::kPatience);
    if (more.empty()) break;
    got += more.size();
    std::this_thread::sleep_for(50ms);  // the client's own pace
  }
  EXPECT_LT(round, kRounds) << "still served after its drip, at " << got;
  EXPECT_TRUE(connection.closed_within(sync::testing::kPatience));
  EXPECT_LT(got, kReply);
}

// Idle connections from another address keep opening past the caps while
// a client reads a reply at twice the minimum rate: they take each
// other's places, never the reader's.
TEST(ServerSlowReaders, AReaderAboveTheMinimumRateKeepsItsPlaceWhileIdleConnectionsOpen) {
  ConnectionLimits limits = scaled_write_limits();
  limits.max_connections = 8;
  limits.max_connections_per_address = 8;
  limits.keep_alive = 60s;  // only the caps end an idle connection here
  auto served = serve_large_asset(limits, kSlowReply);
  const std::uint16_t port = served.server->port();
  std::atomic<bool> done{false};
  std::vector<testing::RawConnection> idle;
  std::thread opening([&] {
    while (!done) {
      idle.emplace_back(port, "127.0.0.2");
      std::this_thread::sleep_for(20ms);
    }
  });
  testing::RawConnection reader(port);
  const std::size_t received = body_read_at(reader, 2 * kMinimumRate);
  done = true;
  opening.join();
  EXPECT_EQ(received, kSlowReply);
  // The idle connections went past the caps: the oldest gave way.
  ASSERT_GT(idle.size(), 2 * limits.max_connections);
  EXPECT_TRUE(idle.front().closed_within(sync::testing::kPatience));
}

// A client that pipelines a request the server refuses after one whose
// large reply it has not yet read, keeps sending, and reads only once the
// server's linger time has passed: the server closes after the client's TCP
// has acknowledged the reply, so the reset its close causes takes nothing.
TEST(ServerSlowReaders, AClientStillSendingAfterARefusalGetsTheReplyBeforeIt) {
  auto served = serve_large_asset(ConnectionLimits{}, kSlowReply);
  testing::RawConnection connection(served.server->port(), "127.0.0.1", 4096);
  ASSERT_TRUE(connection.send("GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                              "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n"));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // Bounded: the server closes long before.
    for (int i = 0; i < 400 && !done && connection.send("x"); ++i) std::this_thread::sleep_for(50ms);
  });
  // The client's own pace, past the server's linger of a second: not a wait
  // for the server's state.
  std::this_thread::sleep_for(1500ms);
  const std::string reply = connection.read_until_closed(10s);
  done = true;
  trickle.join();
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
  const auto body = reply.find("\r\n\r\n") + 4;
  EXPECT_GE(reply.size() - body, kSlowReply);
}

}  // namespace
}  // namespace velumi::rpc
