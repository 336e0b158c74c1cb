#pragma once
// A project server whose engines fetch their model files from a loopback
// hub: the runtime keeps its models under the test's data root, and the
// hub (`hub_`) serves or holds what a test puts on it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "rpc/tests/routes_pipeline_fixture.h"
#include "runtime/testing/fake_hub.h"

namespace velumi::rpc::testing {

// A download's event once it was cancelled, as the event stream tells it.
inline constexpr std::string_view kDownloadCancelled = R"("status":{"status":"failed","reason":"cancelled"})";

class ModelDownloadFixture : public PipelineRoutesFixture {
 protected:
  // A read timeout longer than any wait of the tests: only a release or a
  // Stop ends the held ranges, so a job that ends while they are held ended
  // through its Stop.
  void SetUp() override { start_with_runtime(data_root(), std::chrono::minutes(10)); }

  std::filesystem::path data_root() const { return scratch_.path() / "data"; }
  // The files below the model cache: the weights, or their staging file.
  std::vector<std::string> model_files() const {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data_root() / "models", ec); !ec && it != fs::end(it); ++it)
      if (!it->is_directory()) out.push_back(it->path().filename().string());
    return out;
  }

  velumi::testing::FakeHttpServer hub_;
  velumi::testing::HubEndpointOverride endpoint_{hub_.url()};
};

}  // namespace velumi::rpc::testing
