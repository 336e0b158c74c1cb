// An upload that its route reads while it arrives (page import) claims the
// large bodies' budget as its bytes come and must keep the rate of bodies
// held in memory: a slow one is cut off and gives its claim back, and one
// that outgrows the budget is refused with 503.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/tests/scratch_dir.h"
#include "base/tests/sync_test_support.h"
#include "rpc/tests/routes_page_fixture.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;

using testing::kMiB;

class ServerStreamedUploads : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    running_ = testing::start_server_with(options);
    auto app = app::App::create(app::config::AppConfig{}, nullptr, false, running_.state->clone_bootstrap_handles(),
                                "0.0.0-test");
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
    auto opened = running_.state->app().open_project(scratch_.path() / "uploads.vlmproj", "Uploads");
    ASSERT_TRUE(opened) << opened.error().to_string();
  }
  void TearDown() override {
    if (running_.state) (void)running_.state->app().close_project();
  }

  // The head and the start of a page upload that declares `length` bytes.
  static std::string upload_start(std::size_t length) {
    return "POST /api/v1/pages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + testing::form_type() +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n--" + testing::form_boundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n"
           "Content-Type: image/png\r\n\r\n";
  }

  // Waits (bounded) until the large bodies' claims satisfy `holds`.
  bool claims_become(const std::function<bool(std::size_t)>& holds) const {
    return sync::testing::eventually([&] { return holds(running_.server->large_bodies_claimed()); });
  }

  ScratchDir scratch_;
  testing::RunningServer running_;
};

TEST_F(ServerStreamedUploads, ASlowUploadClaimsWhatArrivedAndIsCutOff) {
  ServerOptions options;
  options.limits.body_rate_grace = 300ms;
  start(options);
  testing::RawConnection slow(running_.server->port());
  slow.send(upload_start(512 * kMiB) + std::string(1000, 'a'));
  constexpr int kRounds = 400;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread trickle([&] {
    for (; rounds < kRounds && !stop && slow.send(std::string(100, 'b')); ++rounds) std::this_thread::sleep_for(50ms);
  });
  // What it sent (and the trickle since): not the 512 MiB it declared, nor
  // a window ahead of it.
  EXPECT_TRUE(claims_become([](std::size_t claimed) { return claimed > 1000 && claimed <= 1000 + 64 * 1024; }));
  // Far below the rate of bodies held in memory: cut off after the grace
  // time, while the trickle still sends (it ends after twenty seconds at the
  // soonest, the body's deadline is two minutes away), and the claim goes
  // back.
  const std::string cut = slow.read_until_closed(60s);
  EXPECT_LT(rounds.load(), kRounds) << "the cut came only after the trickle had ended";
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 400")) << cut;
  stop = true;
  trickle.join();
  EXPECT_TRUE(claims_become([](std::size_t claimed) { return claimed == 0; }));
}

TEST_F(ServerStreamedUploads, AnUploadPastTheBudgetIsRefused) {
  ServerOptions options;
  options.body_budget = 16 * kMiB;
  start(options);
  const std::string reply = testing::raw_exchange(running_.server->port(),
                                                  upload_start(32 * kMiB) + std::string(20 * kMiB, 'a'));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply.substr(0, 300);
  EXPECT_NE(reply.find("hold all the memory set aside for them"), std::string::npos) << reply.substr(0, 300);
  EXPECT_TRUE(claims_become([](std::size_t claimed) { return claimed == 0; }));
  EXPECT_EQ(testing::meta_status(running_.server->port()), 200);
}

}  // namespace
}  // namespace velumi::rpc
