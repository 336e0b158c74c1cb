// What a request body may hold of the server: a route takes no longer body
// than it can ever need (413 before a byte is read), only the routes that
// take large bodies claim from the large bodies' budget, and a claim held
// by a trickle is given back soon. So two slow clients cannot make every
// other request's body find no room.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/tests/support/data_root_override.h"
#include "base/tests/scratch_dir.h"
#include "base/tests/sync_test_support.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::Trickle;

using testing::kMiB;
const std::string kMaskPath = "/api/v1/pages/0190a0a0-0000-7000-8000-000000000000/masks/segment";

std::string mask_head(std::size_t length) {
  return "PUT " + kMaskPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/png\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

class ServerBodyLimits : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    running_ = testing::start_server_with(options);
    app::config::AppConfig config = app::config::AppConfig::defaults();
    config.data.path = scratch_.path();
    auto app = app::App::create(std::move(config), nullptr, false, running_.state->clone_bootstrap_handles(),
                                "0.0.0-test");
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
  }

  // Waits (bounded) until the large bodies hold `bytes` of their budget.
  bool large_claims_reach(std::size_t bytes) const {
    return sync::testing::eventually([&] { return running_.server->large_bodies_claimed() == bytes; });
  }

  // The same, for claims that may run up to 64 KiB ahead of `bytes` (the
  // bytes of a trickle that came with the first ones).
  bool large_claims_near(std::size_t bytes) const {
    return sync::testing::eventually([&] {
      const std::size_t claimed = running_.server->large_bodies_claimed();
      return claimed >= bytes && claimed < bytes + (64 << 10);
    });
  }

  ScratchDir scratch_;
  app::testing::DataRootOverride data_root_{scratch_.path()};
  testing::RunningServer running_;
};

TEST_F(ServerBodyLimits, SlowLargeBodiesLockNoSmallRequestOut) {
  ServerOptions options;
  options.body_budget = 64 * kMiB;
  start(options);
  const std::uint16_t port = running_.server->port();

  // A JSON route never needs 768 MiB: refused before the body is read.
  std::vector<RawConnection> over_limit;
  for (int i = 0; i < 2; ++i) {
    over_limit.emplace_back(port);
    over_limit.back().send("POST /api/v1/history/apply HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nContent-Length: 805306368\r\n\r\n" +
                           std::string(32, ' '));
  }
  for (auto& connection : over_limit) {
    // Read until the server closes (a loaded machine may be slow to).
    const std::string reply = connection.read_until_closed(sync::testing::kPatience);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
    EXPECT_TRUE(reply.ends_with("Failed to buffer the request body: length limit exceeded")) << reply;
    EXPECT_TRUE(connection.closed_within(0ms));
  }

  // Two slow bodies of a large-body route hold what they sent...
  std::vector<RawConnection> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back(port);
    slow.back().send(mask_head(32 * kMiB) + std::string(32, 'a'));
  }
  ASSERT_TRUE(large_claims_reach(2 * 32));
  // ...and forty small bodies at once still find room.
  std::string patch = R"({"http":{"readTimeout":60}})";
  patch.resize(200, ' ');
  std::vector<int> statuses(40, 0);
  std::vector<std::thread> clients;
  for (auto& status : statuses) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(sync::testing::kPatience);
      auto reply = client.Patch("/api/v1/config", patch, "application/json");
      status = reply ? reply->status : -1;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(std::ranges::count(statuses, 200), 40);
  EXPECT_EQ(testing::meta_status(port), 200);
}

TEST_F(ServerBodyLimits, ATrickleGivesItsClaimBackSoon) {
  ServerOptions options;
  options.body_budget = 64 * kMiB;
  // Long enough that the first trickle is still held when the second body
  // has been claimed beside it, far shorter than the trickle sends.
  options.limits.body_rate_grace = 3s;
  start(options);
  const std::uint16_t port = running_.server->port();

  RawConnection slow(port);
  slow.send(mask_head(48 * kMiB) + std::string(32, 'a'));
  // A few bytes every 50 ms: above the minimum rate of a body, far below
  // what a body held in memory must keep.
  std::optional<Trickle> trickle(std::in_place, std::vector<RawConnection*>{&slow}, std::string(100, 'b'), 50ms);
  ASSERT_TRUE(large_claims_near(32));

  // A second such body finds room: the first claims what it sent, not the
  // 48 MiB it declared.
  RawConnection second(port);
  second.send(mask_head(48 * kMiB) + std::string(1024, 'a'));
  ASSERT_TRUE(large_claims_near(32 + 1024));

  // The trickle is cut off once the grace time has passed, and its claim
  // goes back: while the trickle still sends (twenty seconds at the
  // soonest), not at the body's deadline over a minute away.
  const std::string cut = slow.read_until_closed(sync::testing::kPatience);
  EXPECT_FALSE(trickle->ran_out()) << "the cut came only after the trickle had ended";
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 400")) << cut;
  trickle.reset();
  EXPECT_TRUE(second.read_until_closed(sync::testing::kPatience).starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(large_claims_reach(0));

  RawConnection next(port);
  next.send(mask_head(48 * kMiB) + std::string(1024, 'a'));
  EXPECT_TRUE(large_claims_reach(1024));
}

}  // namespace
}  // namespace velumi::rpc
