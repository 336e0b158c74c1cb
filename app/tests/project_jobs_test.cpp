// The list of jobs working on a project: a closing project takes no new
// job, a delete's cancel reaches every job on it, and the wait ends when the
// last job leaves, however the membership was moved around. Background jobs
// are bounded, and a job that leaves gives its place back.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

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

TEST(ProjectJobs, BackgroundJobsPastTheBoundAreRefusedUntilOneLeaves) {
  auto jobs = ProjectJobs::make();
  std::vector<ProjectJobs::Member> background;
  for (std::size_t i = 0; i < ProjectJobs::kMaxBackgroundJobs; ++i) {
    auto member = jobs->join_background(std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(member) << i;
    background.push_back(std::move(*member));
  }
  EXPECT_EQ(jobs->background_count(), ProjectJobs::kMaxBackgroundJobs);
  auto refused = jobs->join_background(std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProjectJobs::Refusal::full);
  // A request that waits for its own work is not one of them.
  std::optional<ProjectJobs::Member> edit = jobs->join(nullptr);
  EXPECT_TRUE(edit);

  background.pop_back();
  EXPECT_EQ(jobs->background_count(), ProjectJobs::kMaxBackgroundJobs - 1);
  auto again = jobs->join_background(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(again);
  background.push_back(std::move(*again));

  // A closing project says so, full or not.
  jobs->close();
  background.clear();
  auto closing = jobs->join_background(std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error(), ProjectJobs::Refusal::closing);
  edit.reset();
  jobs->wait_until_none();
}

}  // namespace
}  // namespace velumi::app
