// Stop of repair strokes whose inpainter waits for its model files: the
// "lama-manga" weights are not downloaded yet, and a loopback hub holds the
// download's ranges half-way. Each Stop ends its stroke as cancelled (the
// upload answers 409 "cancelled", nothing of it applied) and gives back its
// waiting place; once no stroke waits, the download is cancelled too.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/image/encode.h"
#include "base/tests/sync_test_support.h"
#include "base/time/uuid.h"
#include "ml/lama/lama_inference.h"
#include "rpc/server/waiting_places.h"
#include "rpc/tests/model_download_fixture.h"
#include "runtime/testing/fake_hub.h"

namespace velumi::rpc {
namespace {

using app::JobStatus;
using testing::Reply;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;
constexpr std::uint64_t kHeldWeightsSize = 25'000'000;
using testing::kDownloadCancelled;

class RepairStrokeDownload : public testing::ModelDownloadFixture {
 protected:
  static std::string mask_png() {
    auto png = image::encode_png(
        image::DecodedImage{kWidth, kHeight, image::kGrey8, std::vector<std::uint8_t>(kWidth * kHeight, 255)});
    EXPECT_TRUE(png);
    return std::string(png->begin(), png->end());
  }

  // A stroke over the whole page under the operation id `id`, answered
  // once its job has ended.
  Reply stroke(const core::PageId& page, const std::string& id) {
    httplib::Client client = running_.client();
    client.set_read_timeout(120, 0);
    return reply_of(client.Put("/api/v1/pages/" + page.to_string() + "/masks/segment?pipeline=lama-manga&x=0&y=0&width=" +
                                   std::to_string(kWidth) + "&height=" + std::to_string(kHeight) + "&operation=" + id,
                               mask_png(), "image/png"));
  }

  bool running(const std::string& id) {
    auto job = running_.state->jobs()->get(id);
    return job && job->status == JobStatus::running;
  }
};

TEST_F(RepairStrokeDownload, StopEndsStrokesWaitingOnAStalledDownloadAndGivesBackTheirPlaces) {
  open_new("Stroke stop");
  const core::PageId page = add_source_page(kWidth, kHeight);
  // LaMa reads the page's balloons as well.
  ASSERT_EQ(put("/pages/" + page.to_string() + "/masks/bubble", mask_png(), "image/png").status, 200);
  const std::uint64_t epoch = app().current_project()->epoch();
  // One stroke, then as many as there are places: a place the first kept
  // after its Stop would refuse one of them with 429.
  for (const std::size_t strokes : {std::size_t{1}, waiting_limits::repair_strokes}) {
    SCOPED_TRACE(strokes);
    velumi::testing::HeldHubFile held(hub_, std::string(ml::lama::kRepository), std::string(ml::lama::kWeightsFile),
                                      kHeldWeightsSize);
    std::vector<std::string> ids;
    std::vector<std::future<Reply>> replies;
    for (std::size_t i = 0; i < strokes; ++i) {
      ids.push_back(Uuid::random_v4().to_string());
      replies.push_back(std::async(std::launch::async, [this, &page, id = ids.back()] { return stroke(page, id); }));
    }
    ASSERT_TRUE(held.wait_for_held(1));
    ASSERT_TRUE(sync::testing::eventually([&] { return std::ranges::all_of(ids, [&](auto& id) { return running(id); }); }))
        << "not every stroke is waiting on the download";

    const std::string events = testing::events_until(
        running_, [&] { for (const std::string& id : ids) EXPECT_EQ(del("/operations/" + id).status, 204); },
        [&](const std::string& stream) {
          return stream.find(kDownloadCancelled) != std::string::npos &&
                 std::ranges::all_of(ids, [&](const std::string& id) {
                   return stream.find(R"({"event":"jobFinished","id":")" + id + R"(","status":"cancelled"})") !=
                          std::string::npos;
                 });
        });
    for (std::size_t i = 0; i < strokes; ++i) {
      const Reply got = replies[i].get();
      EXPECT_EQ(got.pair(), std::make_pair(409, api_error(409, "cancelled"))) << events;
      EXPECT_EQ(wait_finished(ids[i]).status, JobStatus::cancelled);
    }
    EXPECT_EQ(app().current_project()->epoch(), epoch) << "a stopped stroke changed the page";
    EXPECT_EQ(model_files(), std::vector<std::string>{}) << "the staging file is removed";
    EXPECT_EQ(meta_status(), 200);
  }
}

}  // namespace
}  // namespace velumi::rpc
