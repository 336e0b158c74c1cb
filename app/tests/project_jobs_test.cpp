// The list of jobs working on a project: a closing project takes no new
// job, a delete's cancel reaches every job on it, and the wait ends when the
// last job leaves, however the membership was moved around.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "app/project/project_jobs.h"

namespace velumi::app {
namespace {

TEST(ProjectJobs, AClosingProjectTakesNoJobCancelsReachEveryJobAndTheWaitEndsWithTheLast) {
  auto jobs = ProjectJobs::make();
  auto first_cancel = std::make_shared<std::atomic<bool>>(false);
  auto second_cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<ProjectJobs::Member> first = jobs->join(first_cancel);
  std::optional<ProjectJobs::Member> second = jobs->join(second_cancel);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(jobs->accepting());

  jobs->close();
  EXPECT_FALSE(jobs->accepting());
  EXPECT_FALSE(jobs->join(std::make_shared<std::atomic<bool>>(false)));
  jobs->cancel_all();
  EXPECT_TRUE(first_cancel->load());
  EXPECT_TRUE(second_cancel->load());

  auto waited = std::async(std::launch::async, [&] { jobs->wait_until_none(); });
  // A moved membership is still one job: only its last holder leaves.
  std::optional<ProjectJobs::Member> moved(std::move(*first));
  first.reset();
  second.reset();
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  moved.reset();
  waited.get();

  // The list outlives the project that made it while a job still holds a place.
  auto late = ProjectJobs::make();
  std::optional<ProjectJobs::Member> holder = late->join(nullptr);
  late.reset();
  holder.reset();
}

}  // namespace
}  // namespace velumi::app
