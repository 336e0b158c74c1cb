// Bodies that come slowly, declaring much or little, against a running
// server: what each claims of its budget is bounded by its declared length
// and, ahead of its bytes, by how fast it has come, so that trickles leave
// the room the user's own uploads and edits need.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/tests/scratch_dir.h"
#include "base/tests/sync_test_support.h"
#include "rpc/tests/routes_page_fixture.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;

using testing::kMiB;
using testing::RawConnection;

const std::string kRename = R"({"updateProjectMeta":{"patch":{"name":"Renamed"}}})";

std::string head(std::string_view path, std::string_view type, std::uint64_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The head and the start of a page upload that declares `length` bytes.
std::string upload_start(std::uint64_t length) {
  return head("/api/v1/pages", testing::form_type(), length) + "--" + testing::form_boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\nContent-Type: image/png\r\n\r\n";
}

// One byte on each connection every 100 ms: far below what a body held in
// memory must keep.
testing::Trickle trickle(std::vector<RawConnection>& connections, char byte) {
  std::vector<RawConnection*> each;
  for (auto& connection : connections) each.push_back(&connection);
  return testing::Trickle(std::move(each), std::string(1, byte), 100ms);
}

class ServerTricklingBodies : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    running_ = testing::start_server_with(options);
    testing::publish_default_app(*running_.state);
    auto opened = running_.state->app().open_project(scratch_.path() / "trickles.vlmproj", "Trickles");
    ASSERT_TRUE(opened) << opened.error().to_string();
  }
  void TearDown() override {
    if (running_.state) (void)running_.state->app().close_project();
  }

  std::uint16_t port() const { return running_.server->port(); }

  // Waits (bounded) until `holds` is true of what the bodies claim.
  static bool becomes(const std::function<std::size_t()>& claimed, const std::function<bool(std::size_t)>& holds) {
    return sync::testing::eventually([&] { return holds(claimed()); });
  }

  // Limits under which a trickle is held however long the test takes (a
  // loaded machine may take long over the user's requests): neither its
  // rate nor its deadline cuts it before the test ends.
  static ServerOptions holding_trickles() {
    ServerOptions options;
    options.limits.body_rate_grace = std::chrono::minutes(10);
    options.limits.body_deadline = std::chrono::minutes(10);
    return options;
  }
  std::function<std::size_t()> large() const {
    return [this] { return running_.server->large_bodies_claimed(); };
  }
  std::function<std::size_t()> small() const {
    return [this] { return running_.server->small_bodies_claimed(); };
  }

  int import_page() {
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(sync::testing::kPatience);
    const auto body = testing::form_body({testing::file_part("p.png", testing::PilImages::get().bytes("big.png"))});
    auto reply = client.Post("/api/v1/pages", body, testing::form_type());
    return reply ? reply->status : -1;
  }

  ScratchDir scratch_;
  testing::RunningServer running_;
};

// 200 connections, each from an address of its own, declare a project
// archive of 1 GiB − 1, send 1 KiB and then trickle: they claim about what
// they sent, and the user's page imports all go through meanwhile.
TEST_F(ServerTricklingBodies, TricklingImportsLeaveRoomForTheUsersUploads) {
  start(holding_trickles());
  constexpr int kTrickles = 200;
  std::vector<RawConnection> trickling;
  for (int i = 0; i < kTrickles; ++i) {
    const std::string source = "127.0." + std::to_string(1 + i / 100) + "." + std::to_string(2 + i % 100);
    trickling.emplace_back(port(), source.c_str());
    trickling.back().send(head("/api/v1/projects/import", "application/octet-stream", (std::size_t{1} << 30) - 1) +
                          std::string(1024, 'a'));
  }
  const auto trickles = trickle(trickling, 'b');
  EXPECT_TRUE(becomes(large(), [](std::size_t claimed) { return claimed >= kTrickles * std::size_t{1024}; }));
  std::vector<int> statuses;
  for (int i = 0; i < 8; ++i) statuses.push_back(import_page());
  EXPECT_EQ(std::ranges::count(statuses, 200), 8) << ::testing::PrintToString(statuses);
  // What they sent, and little ahead of it: not 8 MiB each.
  EXPECT_LT(large()(), kTrickles * std::size_t{64 << 10}) << large()();
  // None was cut to make room: a closed connection stays closed, so one
  // still open after the last import was held all through the imports.
  EXPECT_EQ(std::ranges::count_if(trickling, [](RawConnection& c) { return c.closed_within(0ms); }), 0);
}

// A body's claim never runs past its declared length, whichever budget it
// claims from and however its route reads it.
TEST_F(ServerTricklingBodies, AClaimNeverExceedsTheDeclaredLength) {
  start(ServerOptions{});
  constexpr std::size_t kDeclared = 400'000;
  constexpr std::size_t kSent = 300'000;
  struct Row {
    const char* what;
    std::string start;
    bool large;
  };
  const Row rows[] = {
      {"page upload, read as it arrives", upload_start(kDeclared), true},
      {"project archive, buffered", head("/api/v1/projects/import", "application/octet-stream", kDeclared), true},
      {"edit, buffered", head("/api/v1/history/apply", "application/json", kDeclared), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto claimed = row.large ? large() : small();
    RawConnection connection(port());
    connection.send(row.start + std::string(kSent - row.start.size() + row.start.find("\r\n\r\n") + 4, ' '));
    ASSERT_TRUE(becomes(claimed, [](std::size_t bytes) { return bytes >= kSent; })) << claimed();
    EXPECT_LE(claimed(), kDeclared);
    connection = RawConnection(port());
    ASSERT_TRUE(becomes(claimed, [](std::size_t bytes) { return bytes == 0; })) << claimed();
  }
}

// A chunked body declares no length: its buffer doubles as it grows, but
// its claim follows what arrived as a declared one's does, not the block of
// 8 MiB that 4 MiB + 1 byte lie in.
TEST_F(ServerTricklingBodies, AChunkedBodyClaimsWhatArrivedNotItsBlock) {
  start(ServerOptions{});
  constexpr std::size_t kSent = 4 * kMiB + 1;
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", kSent);
  RawConnection connection(port());
  connection.send(
      "POST /api/v1/history/apply HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      std::string(size_line) + std::string(kSent, ' '));
  // While the bytes move to a larger block, both copies are claimed; then
  // what arrived, and little more.
  EXPECT_TRUE(becomes(small(), [](std::size_t claimed) { return claimed >= kSent && claimed < kSent + kMiB; }))
      << small()();
  connection.send("\r\n0\r\n\r\n");
  EXPECT_TRUE(connection.read_until_closed(10s).starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(becomes(small(), [](std::size_t claimed) { return claimed == 0; })) << small()();
}

// Slow edit bodies that have sent 4 MiB + 1 byte of a little more, as many as fit the
// budget of edits when each claims what it sent: all are held, none
// claims the block of 8 MiB its buffer would double to, and the user's small
// edits find room.
TEST_F(ServerTricklingBodies, SlowLargeEditsLeaveRoomForSmallOnes) {
  constexpr int kSlow = 8;
  constexpr std::size_t kSent = 4 * kMiB + 1;
  constexpr std::size_t kDeclared = kSent + 4096;
  ServerOptions options = holding_trickles();
  options.small_body_budget = kSlow * kDeclared + 2 * kMiB;
  start(options);
  std::vector<RawConnection> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back(port());
    slow.back().send(head("/api/v1/history/apply", "application/json", kDeclared) + std::string(kSent, ' '));
  }
  const auto trickles = trickle(slow, ' ');
  EXPECT_TRUE(becomes(small(), [](std::size_t claimed) { return claimed >= kSlow * kSent; })) << small()();
  EXPECT_LE(small()(), kSlow * kDeclared);
  httplib::Client client("127.0.0.1", port());
  client.set_read_timeout(sync::testing::kPatience);
  std::vector<int> statuses;
  for (int i = 0; i < 20; ++i) {
    auto reply = client.Post("/api/v1/history/apply", kRename, "application/json");
    statuses.push_back(reply ? reply->status : -1);
  }
  EXPECT_EQ(std::ranges::count(statuses, 200), 20) << ::testing::PrintToString(statuses);
  // Held all through the edits (see above).
  EXPECT_EQ(std::ranges::count_if(slow, [](RawConnection& c) { return c.closed_within(0ms); }), 0);
}

// Bodies that burst and then stall, each declaring an archive of 1 GiB − 1:
// together they hold the large bodies' budget, so the user's page import is
// refused meanwhile. Their rate is judged over the last grace time, not from
// the start, so what the burst sent buys no stall: each is cut once a grace
// time (2 s) has passed without its rate, while it still trickles (judged
// from the start, the burst bought each a stall of over eight minutes), its
// claim goes back, and the user's import goes through. A body that keeps
// the rate after its burst is read to its end.
TEST_F(ServerTricklingBodies, ABodyThatBurstsAndThenStallsIsCutOffWhateverItSentBefore) {
  constexpr int kStalled = 6;
  constexpr std::size_t kBurst = 4 * kMiB;
  constexpr std::size_t kArchive = (std::size_t{1} << 30) - 1;
  ServerOptions options;
  // No room for a page besides them.
  options.body_budget = kStalled * kBurst + 8192;
  options.limits.body_rate_grace = 2s;
  options.limits.held_body_rate = 8 << 10;
  start(options);
  std::vector<RawConnection> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.emplace_back(port());
    stalled.back().send(head("/api/v1/projects/import", "application/octet-stream", kArchive) +
                        std::string(kBurst, 'a'));
  }
  // A byte every 100 ms on each, far slower than the rate asked of a body
  // held in memory, for longer than the test waits.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; i < 1200 && !done; ++i) {
      for (auto& connection : stalled) connection.send("b");
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(becomes(large(), [](std::size_t claimed) { return claimed >= kStalled * kBurst; })) << large()();
  // Refused while all six hold the budget. On a loaded machine the grace
  // time can pass before the import is read, and then the first cut makes
  // room: that shows as a claim below the six bursts, which never comes back.
  if (const int status = import_page(); status != 503) {
    EXPECT_EQ(status, 200);
    EXPECT_LT(large()(), kStalled * kBurst) << "the import went through while all six held the budget";
  }

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto& connection : stalled) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::string cut = connection.read_until_closed(std::max(left, 1ms));
    EXPECT_TRUE(cut.starts_with("HTTP/1.1 400")) << cut;
    EXPECT_NE(cut.find("Failed to buffer the request body: the request body did not arrive in time"),
              std::string::npos)
        << cut;
  }
  done = true;
  trickle.join();
  EXPECT_TRUE(becomes(large(), [](std::size_t claimed) { return claimed == 0; })) << large()();
  EXPECT_EQ(import_page(), 200);

  // After its burst, this one sends at eight times the rate to its end.
  constexpr std::size_t kStep = 8 << 10;
  constexpr int kSteps = 30;
  RawConnection keeping(port());
  keeping.send(head("/api/v1/projects/import", "application/octet-stream", kBurst + kSteps * kStep) +
               std::string(kBurst, 'a'));
  for (int i = 0; i < kSteps; ++i) {
    std::this_thread::sleep_for(125ms);
    ASSERT_TRUE(keeping.send(std::string(kStep, 'a'))) << "cut after " << i << " steps";
  }
  const std::string kept = keeping.read_until_end("}");
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(kept.find("Failed to buffer the request body"), std::string::npos) << kept;
}

}  // namespace
}  // namespace velumi::rpc
