// A pipeline job whose engine's model is not downloaded yet, against a
// loopback hub that refuses the connection, closes it without a reply, or
// never answers: the job's failure names the model and says, in the
// download's own words, that the hub could not be reached or did not answer
// in time, with the HTTP library's reason kept after them.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ml/lama/lama_inference.h"
#include "rpc/tests/routes_pipeline_fixture.h"
#include "runtime/testing/fake_hub.h"

namespace velumi::rpc {
namespace {

namespace fs = std::filesystem;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;

class PipelineHubSilence : public testing::PipelineRoutesFixture {
 protected:
  void SetUp() override { start_with_runtime(data_root()); }

  fs::path data_root() const { return scratch_.path() / "data"; }

  velumi::testing::FakeHttpServer hub_;
  velumi::testing::HubEndpointOverride endpoint_{hub_.url()};
};

TEST_F(PipelineHubSilence, AJobSaysWhichModelItCouldNotDownloadAndWhy) {
  open_new("Hub silence");
  add_source_page(64, 48);
  const std::string model = std::string(ml::lama::kRepository) + "/" + std::string(ml::lama::kWeightsFile);
  const std::string path = "/" + std::string(ml::lama::kRepository) + "/resolve/main/" + std::string(ml::lama::kWeightsFile);
  struct Row {
    std::string name;
    std::function<void(FakeResponse&)> answer;  // none: nobody listens at the hub's address any more
    std::string said;                           // what the failure holds
  };
  const Row rows[] = {
      {"closes the connection", [](FakeResponse& r) { r.close(); },
       "failed to fetch HF metadata for `" + model + "`: the model hub could not be reached: the request to `"},
      {"does not answer", [](FakeResponse& r) { r.stall(); }, "HF metadata request timed out for `" + model + "`"},
      // Last: the hub stays down.
      {"refuses the connection", nullptr,
       "failed to fetch HF metadata for `" + model + "`: the model hub could not be reached: failed to connect to `"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.answer)
      hub_.on("", path, [&](const FakeRequest&, FakeResponse& r) { row.answer(r); });
    else
      hub_.stop();
    std::string id;
    const std::string events = testing::events_until(
        running_, [&] { id = start(R"({"steps":["lama-manga"]})"); },
        [&](const std::string& stream) {
          return !id.empty() && stream.find(R"({"event":"jobFinished","id":")" + id) != std::string::npos;
        });
    const app::JobSummary finished = wait_finished(id);
    EXPECT_NE(finished.status, app::JobStatus::completed);
    // The step's failure reaches the user as the job's warning or its error.
    const std::string told = events + finished.error.value_or("");
    EXPECT_NE(told.find(row.said), std::string::npos) << told;
  }
}

}  // namespace
}  // namespace velumi::rpc
