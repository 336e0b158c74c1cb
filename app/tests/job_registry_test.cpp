// The job registry keeps every running job and only the newest finished
// ones, listed in start order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/events/job_registry.h"

namespace velumi::app {
namespace {

JobSummary summary(const std::string& id, JobStatus status) { return {id, "pipeline", status, std::nullopt}; }

std::vector<std::string> listed(const JobRegistry& jobs) {
  std::vector<std::string> ids;
  for (const auto& [id, job] : jobs.entries()) ids.push_back(id);
  return ids;
}

TEST(JobRegistry, KeepsRunningJobsAndTheNewestFinished) {
  JobRegistry jobs(2);
  for (const char* id : {"a", "b", "c", "d", "e"}) jobs.insert(id, summary(id, JobStatus::running));
  // Finished in another order than started: the ones that finished first go.
  jobs.insert("d", summary("d", JobStatus::completed));
  jobs.insert("b", summary("b", JobStatus::failed));
  EXPECT_EQ(listed(jobs), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  jobs.insert("e", summary("e", JobStatus::cancelled));
  EXPECT_EQ(listed(jobs), (std::vector<std::string>{"a", "b", "c", "e"}));
  // A replaced end state is not a second finish.
  jobs.insert("e", summary("e", JobStatus::completed_with_errors));
  EXPECT_EQ(listed(jobs), (std::vector<std::string>{"a", "b", "c", "e"}));
  // Many more quick jobs: the oldest running ones stay all the while.
  for (int i = 0; i < 1000; ++i) jobs.insert_new("q" + std::to_string(i), summary("q", JobStatus::completed));
  EXPECT_EQ(listed(jobs), (std::vector<std::string>{"a", "c", "q998", "q999"}));
  EXPECT_EQ(jobs.get("c"), summary("c", JobStatus::running));
  EXPECT_EQ(jobs.get("b"), std::nullopt);
  EXPECT_EQ(jobs.size(), 4u);
}

TEST(JobRegistry, AListedIdentifierIsTakenAForgottenOneIsFree) {
  JobRegistry jobs(1);
  EXPECT_TRUE(jobs.insert_new("x", summary("x", JobStatus::running)));
  EXPECT_FALSE(jobs.insert_new("x", summary("x", JobStatus::completed)));
  EXPECT_EQ(jobs.get("x"), summary("x", JobStatus::running));
  jobs.insert("x", summary("x", JobStatus::completed));
  EXPECT_FALSE(jobs.insert_new("x", summary("x", JobStatus::running)));
  jobs.insert("y", summary("y", JobStatus::completed));
  EXPECT_EQ(listed(jobs), (std::vector<std::string>{"y"}));
  EXPECT_TRUE(jobs.insert_new("x", summary("x", JobStatus::running)));
}

}  // namespace
}  // namespace velumi::app
