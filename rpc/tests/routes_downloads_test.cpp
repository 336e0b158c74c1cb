// A download started through POST "/downloads" against a loopback hub that
// holds the file's ranges in flight: DELETE "/operations/{package}" stops it.
// The transfer ends as failed with "cancelled", no range starts afterwards,
// nothing stays on disk, and a new start of the same package runs to the end.
// Packages are asked for by their registry identifiers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string_view>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/tests/scratch_dir.h"
#include "ml/lama/lama_inference.h"
#include "ml/paddleocr_vl/model_files.h"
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

// The list shows a model file's bytes as they arrive: the hub sends half of
// the file's one range and holds the rest until the list has shown progress.
TEST_F(DownloadRoutes, TheListShowsTheBytesOfARangeStillArriving) {
  constexpr std::uint64_t size = 3'000'000;  // one range
  constexpr std::uint64_t half = size / 2;
  const std::string file(ml::lama::kWeightsFile);
  velumi::testing::HeldHubFile held(hub_, std::string(ml::lama::kRepository), file, size, half);
  EXPECT_EQ(post_download(), R"(202 {"operationId":"model:lama:weights"})");
  ASSERT_TRUE(held.wait_for_held(1));

  // The file's record, polled until it counts bytes or the download ends.
  json::Value record;
  auto number = [&](std::string_view name) {
    const json::Value* value = record.find(name);
    return value && value->is_number() ? value->as_number().as_double() : -1.0;
  };
  auto state = [&] {
    const json::Value* status = record.find("status");
    return status ? status->find("status")->as_string() : std::string("absent");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (number("downloaded") <= 0 && (state() == "absent" || state() == "started" || state() == "downloading") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto listed = running_.client().Get("/api/v1/downloads");
    ASSERT_TRUE(listed);
    auto list = json::parse(listed->body);
    ASSERT_TRUE(list) << listed->body;
    for (const json::Value& entry : list->find("downloads")->as_array())
      if (entry.find("filename")->as_string() == file) record = entry;
  }
  EXPECT_EQ(state(), "downloading") << json::to_text(record);
  EXPECT_GT(number("downloaded"), 0) << json::to_text(record);
  EXPECT_LE(number("downloaded"), static_cast<double>(half));
  EXPECT_EQ(number("total"), static_cast<double>(size));
  if (HasFailure()) return;  // a download that failed never completes
  testing::events_while(running_, [&] { held.release(); }, std::string(kCompleted));
}

// The tensor-engine recogniser's four packages download under the registry's
// identifiers; the identifiers it once had name no package.
TEST_F(DownloadRoutes, TheRecognisersPackagesDownloadUnderTheirIdentifiers) {
  const std::string repository(ml::paddleocr_vl::kInProcessRepository);
  struct Row {
    std::string id;
    std::string file;
  };
  const Row rows[] = {
      {"model:paddleocr-vl-brenvik:config", "config.json"},
      {"model:paddleocr-vl-brenvik:preprocessor-config", "preprocessor_config.json"},
      {"model:paddleocr-vl-brenvik:tokenizer", "tokenizer.json"},
      {"model:paddleocr-vl-brenvik:weights", "model.safetensors"},
  };
  for (const Row& r : rows) {
    // Contents differ, so that each file is a blob of its own that is fetched.
    velumi::testing::serve_hub_file(hub_, {.repository = repository, .file_name = r.file, .content = r.id});
    // Progress names the file being fetched.
    const std::string finished = R"("filename":")" + r.file + R"(")";
    testing::events_until(
        running_,
        [&] {
          auto res = running_.client().Post("/api/v1/downloads", R"({"modelId":")" + r.id + R"("})", "application/json");
          ASSERT_TRUE(res);
          EXPECT_EQ(std::to_string(res->status) + " " + res->body, R"(202 {"operationId":")" + r.id + R"("})");
        },
        [&](const std::string& stream) {
          // One event line that names the file and its completion.
          for (std::size_t begin = 0, end; begin < stream.size(); begin = end + 1) {
            end = std::min(stream.find('\n', begin), stream.size());
            const std::string_view line(stream.data() + begin, end - begin);
            if (line.find(finished) != std::string_view::npos && line.find(kCompleted) != std::string_view::npos)
              return true;
          }
          return false;
        });
    const std::vector<std::string> kept = files();
    EXPECT_NE(std::ranges::find(kept, r.file), kept.end()) << r.id;
  }
  for (const char* old_id : {"model:paddleocr-vl-inproc:config", "model:paddleocr-vl-inproc:weights"}) {
    auto res = running_.client().Post("/api/v1/downloads", R"({"modelId":")" + std::string(old_id) + R"("})",
                                      "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << old_id;
    EXPECT_NE(res->body.find(std::string("unknown package ") + old_id), std::string::npos) << res->body;
  }
}

}  // namespace
}  // namespace velumi::rpc
