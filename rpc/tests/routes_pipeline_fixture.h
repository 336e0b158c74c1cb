#pragma once
// A project server that runs pipeline jobs: start one through POST
// "/pipelines" and wait, through the job registry, until it has ended.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/json/value.h"
#include "base/tests/sync_test_support.h"
#include "rpc/tests/routes_project_fixture.h"

namespace velumi::rpc::testing {

class PipelineRoutesFixture : public ProjectRoutesFixture {
 protected:
  // A server whose app has a runtime below `data_root`, so that engines
  // fetch their model files from the hub the test's endpoint names.
  void start_with_runtime(const std::filesystem::path& data_root,
                          std::chrono::seconds read_timeout = std::chrono::seconds(5)) {
    running_ = start_server_with_runtime(data_root, read_timeout);
    app::config::AppConfig config;
    config.data.path = data_root;
    auto app = app::App::create(std::move(config), running_.state->runtime(), true,
                                running_.state->clone_bootstrap_handles(), "0.0.0-test");
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
  }

  // The operation id of a 200 reply, else the failed reply in the message.
  std::string start(const std::string& body) {
    auto reply = post("/pipelines", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    auto value = json::parse(reply.body);
    if (!value || !value->find("operationId")) {
      ADD_FAILURE() << reply.body;
      return "";
    }
    return value->find("operationId")->as_string();
  }

  // Polls the job registry until the job has left "running" (the guard only
  // stops a hung job from hanging the suite).
  app::JobSummary wait_finished(const std::string& id, std::chrono::seconds guard_time = std::chrono::seconds(60)) {
    const auto guard = std::chrono::steady_clock::now() + guard_time;
    while (std::chrono::steady_clock::now() < guard) {
      auto summary = running_.state->jobs()->get(id);
      if (summary && summary->status != app::JobStatus::running) return *summary;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << id << " did not finish";
    return {};
  }

  // Waits until a close or a delete of the project whose jobs are `jobs` has
  // shut it to new jobs, and so waits for the running ones, or until
  // `requests` has answered without waiting for them.
  template <class T>
  static void wait_until_closing(const app::ProjectJobs& jobs, const std::future<T>& requests) {
    EXPECT_TRUE(sync::testing::eventually([&] {
      return !jobs.accepting() || requests.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
  }
};

}  // namespace velumi::rpc::testing
