// Stop while a job waits for its engine's model files: a pipeline job whose
// "lama-manga" weights are not downloaded yet, against a loopback hub that
// holds the download's ranges half-way. The Stop ends the job at once; the
// download goes on while another job waits for the same weights, and is
// cancelled (nothing left on disk) once nobody does.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ml/lama/lama_inference.h"
#include "rpc/tests/model_download_fixture.h"
#include "runtime/testing/fake_hub.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using app::JobStatus;

constexpr std::uint64_t kWeightsSize = 25'000'000;  // three ranges, two in flight
using testing::kDownloadCancelled;
constexpr std::string_view kDownloadCompleted = R"("status":{"status":"completed"})";

using PipelineModelDownload = testing::ModelDownloadFixture;

TEST_F(PipelineModelDownload, StopEndsAJobWaitingOnAStalledDownload) {
  open_new("Download stop");
  add_source_page(64, 48);
  struct Case {
    std::size_t jobs;          // jobs waiting for the weights; the first is stopped
    std::string_view outcome;  // what then becomes of the download
  };
  // Nobody left waiting first: its download leaves nothing for the next row.
  for (const Case& c : {Case{1, kDownloadCancelled}, Case{2, kDownloadCompleted}}) {
    SCOPED_TRACE(c.jobs);
    velumi::testing::HeldHubFile held(hub_, std::string(ml::lama::kRepository), std::string(ml::lama::kWeightsFile),
                                      kWeightsSize);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.jobs; ++i) ids.push_back(start(R"({"steps":["lama-manga"]})"));
    ASSERT_TRUE(held.wait_for_held(2));

    const std::string finished = R"({"event":"jobFinished","id":")" + ids[0] + R"(","status":"cancelled"})";
    bool stopped = false;
    const std::string events = testing::events_until(
        running_, [&] { EXPECT_EQ(del("/operations/" + ids[0]).status, 204); },
        [&](const std::string& stream) {
          stopped = stopped || stream.find(finished) != std::string::npos;
          // With another job waiting the download holds until released.
          if (stopped && c.jobs > 1) return true;
          return stream.find(c.outcome) != std::string::npos;
        });
    ASSERT_TRUE(stopped) << events;
    EXPECT_EQ(wait_finished(ids[0]).status, JobStatus::cancelled);

    if (c.jobs == 1) {
      EXPECT_EQ(events.find(kDownloadCompleted), std::string::npos) << events;
      EXPECT_EQ(model_files(), std::vector<std::string>{}) << "the staging file is removed";
    } else {
      EXPECT_EQ(running_.state->jobs()->get(ids[1])->status, JobStatus::running);
      // The opening snapshot may still list the previous row's download as it
      // ended (its records reach the list through the forwarder); only what
      // came after it tells of this row's.
      const std::string_view after_snapshot = std::string_view(events).substr(events.find("\n\n") + 2);
      EXPECT_EQ(after_snapshot.find(kDownloadCancelled), std::string::npos) << events;
      testing::events_while(running_, [&] { held.release(); }, std::string(kDownloadCompleted));
      // The hub's bytes are no model: the waiting job gets the load's failure.
      EXPECT_EQ(wait_finished(ids[1]).status, JobStatus::completed_with_errors);
    }
    EXPECT_EQ(meta_status(), 200);
  }
}

}  // namespace
}  // namespace velumi::rpc
