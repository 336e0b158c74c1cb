// A download started through POST "/downloads" against a loopback hub that
// holds the file's ranges in flight: DELETE "/operations/{package}" stops it.
// The transfer ends as failed with "cancelled", no range starts afterwards,
// nothing stays on disk, and a new start of the same package runs to the end.

#include <gtest/gtest.h>

#include "base/tests/scratch_dir.h"
#include "ml/lama/lama_inference.h"
#include "rpc/bootstrap/download_forwarder.h"
#include "rpc/routes/download_routes.h"
#include "rpc/tests/server_test_support.h"
#include "runtime/packages/package_registry.h"
#include "runtime/runtime_manager.h"
#include "runtime/testing/fake_hub.h"

namespace velumi::rpc {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 25'000'000;  // three ranges
constexpr std::string_view kFailed = R"("status":{"status":"failed")";
constexpr std::string_view kCompleted = R"("status":{"status":"completed"})";

class DownloadRoutes : public ::testing::Test {
 protected:
  void SetUp() override { running_ = testing::start_server_with_runtime(scratch_.path()); }

  std::string post_download() {
    auto res = running_.client().Post("/api/v1/downloads", R"({"modelId":"model:lama:weights"})", "application/json");
    return res ? std::to_string(res->status) + " " + res->body : "no reply";
  }
  // The events of `act` until the lama file's download ends either way.
  std::string until_ended(const std::function<void()>& act) {
    return testing::events_until(running_, act, [](const std::string& stream) {
      return stream.find(kFailed) != std::string::npos || stream.find(kCompleted) != std::string::npos;
    });
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path()))
      if (!entry.is_directory()) out.push_back(entry.path().filename().string());
    return out;
  }

  ScratchDir scratch_;
  velumi::testing::FakeHttpServer hub_;
  velumi::testing::HubEndpointOverride endpoint_{hub_.url()};
  testing::RunningServer running_;
};

TEST_F(DownloadRoutes, CancellingAPackageDownloadStopsItsTransfer) {
  const std::string file(ml::lama::kWeightsFile);
  {
    velumi::testing::HeldHubFile held(hub_, std::string(ml::lama::kRepository), file, kSize);
    const std::string events = until_ended([&] {
      EXPECT_EQ(post_download(), R"(202 {"operationId":"model:lama:weights"})");
      ASSERT_TRUE(held.wait_for_held(2));
      auto cancelled = running_.client().Delete("/api/v1/operations/model:lama:weights");
      ASSERT_TRUE(cancelled);
      EXPECT_EQ(cancelled->status, 204);
      // A download that ignored the cancel would now run to its end.
      held.release();
    });
    EXPECT_NE(events.find(R"("status":{"status":"failed","reason":"cancelled"})"), std::string::npos) << events;
    EXPECT_EQ(events.find(kCompleted), std::string::npos) << events;
    EXPECT_EQ(held.body_requests(), 2u) << "no range starts after the cancel";
    EXPECT_TRUE(files().empty()) << files().front();

    auto listed = running_.client().Get("/api/v1/downloads");
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->body.find(R"("status":{"status":"failed","reason":"cancelled"})"), std::string::npos)
        << listed->body;
    // Nothing runs under that identifier any more.
    EXPECT_FALSE(cancel_package_downloads("model:lama:weights"));
  }
  // A new start of the package is not cancelled by the old cancel.
  velumi::testing::HeldHubFile held(hub_, std::string(ml::lama::kRepository), file, kSize);
  held.release();
  // (The stream's snapshot still shows the cancelled record: wait for the end of this one.)
  testing::events_while(running_, [&] { EXPECT_EQ(post_download().substr(0, 3), "202"); }, std::string(kCompleted));
  EXPECT_EQ(held.body_requests(), 3u);
}

}  // namespace
}  // namespace velumi::rpc
