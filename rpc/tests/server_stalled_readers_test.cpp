// Clients that ask for a large reply and never read it: their connections
// wait on their clients (a new connection takes their place), hold no copy
// of the reply, and end once their writes stall past the write deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/peak_memory.h"
#include "rpc/api/api_router.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLargeReply = std::size_t{4} << 20;

// One 4 MiB file, shared by every request as the embedded interface's are.
class LargeAsset final : public UiAssetSource {
 public:
  std::optional<UiAsset> get(std::string_view path) const override {
    if (path != "large.bin") return std::nullopt;
    return *asset_;
  }
  std::shared_ptr<const UiAsset> get_shared(std::string_view path) const override {
    return path == "large.bin" ? asset_ : nullptr;
  }

 private:
  std::shared_ptr<const UiAsset> asset_ =
      std::make_shared<const UiAsset>(UiAsset{std::string(kLargeReply, 'x'), "application/octet-stream"});
};

struct LargeReplyServer {
  std::shared_ptr<RpcState> state;
  std::unique_ptr<HttpServer> server;
};

LargeReplyServer serve_large_asset(ConnectionLimits limits) {
  LargeReplyServer served;
  served.state = RpcState::create(nullptr);
  ServerOptions options;
  options.port = 0;
  options.limits = limits;
  auto server = HttpServer::bind(options, served.state, api_router(served.state), std::make_shared<LargeAsset>());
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

// GET /meta until it is answered (the first tries may come while the
// stalled writers still fill their buffers), at most for `bound`.
int meta_status_within(std::uint16_t port, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = -1;
  while (std::chrono::steady_clock::now() < until && (status = testing::meta_status(port)) != 200)
    std::this_thread::sleep_for(50ms);
  return status;
}

TEST(ServerStalledReaders, ClientsThatDoNotReadGiveWayAndHoldNoCopyOfTheReply) {
  ConnectionLimits limits;
  limits.max_connections = 64;
  limits.max_connections_per_address = 32;
  auto served = serve_large_asset(limits);
  testing::publish_default_app(*served.state);
  const std::uint16_t port = served.server->port();

  velumi::testing::PeakMemory peak;
  // Every place taken: the whole cap of 127.0.0.1, the rest of the total
  // from another address.
  std::vector<testing::RawConnection> stalled;
  for (int i = 0; i < 32; ++i) stalled.push_back(non_reader(port, "127.0.0.1"));
  for (int i = 0; i < 32; ++i) stalled.push_back(non_reader(port, "127.0.0.2"));
  for (int i = 0; i < 500 && served.server->open_connections() < 64; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(served.server->open_connections(), 64u);

  // A stalled writer waits on its client: a new client of its address
  // takes its place.
  EXPECT_EQ(meta_status_within(port, 10s), 200);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(testing::meta_status(port), 200) << "round " << round;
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
    for (int i = 0; i < 500 && served.server->open_connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(served.server->open_connections(), 1u);
    // Bounded: the connection ends within its deadlines plus the drain.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (served.server->open_connections() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(served.server->open_connections(), 0u);
  }
}

}  // namespace
}  // namespace velumi::rpc
