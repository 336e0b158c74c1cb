// The page-work budget: reservations that fit run side by side, one that
// does not waits until enough is given back, one larger than the whole
// budget runs alone, and a cancel ends a wait.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

#include "app/pipeline/job/page_work_budget.h"

namespace velumi::app::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(PageWorkBudget, RunsThatFitShareItOthersWaitTheirTurnAndACancelEndsAWait) {
  PageWorkBudget budget(100);
  const std::atomic<bool> never{false};
  std::optional<PageWorkBudget::Share> first = budget.reserve(60, never);
  std::optional<PageWorkBudget::Share> second = budget.reserve(40, never);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(budget.reserved(), 100u);

  // 10 more do not fit until `first` gives its 60 back.
  auto third = std::async(std::launch::async, [&] { return budget.reserve(10, never).has_value(); });
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  first.reset();
  EXPECT_TRUE(third.get());
  EXPECT_EQ(budget.reserved(), 40u);  // `third`'s share went back with its optional

  // Larger than the whole budget: it waits for the others, then runs alone.
  auto huge = std::async(std::launch::async, [&] {
    auto share = budget.reserve(500, never);
    return std::make_pair(share.has_value(), budget.reserved());
  });
  second.reset();
  EXPECT_EQ(huge.get(), std::make_pair(true, std::uint64_t{500}));
  EXPECT_EQ(budget.reserved(), 0u);

  std::optional<PageWorkBudget::Share> held = budget.reserve(100, never);
  std::atomic<bool> cancel{false};
  auto cancelled = std::async(std::launch::async, [&] { return budget.reserve(1, cancel).has_value(); });
  cancel = true;
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(budget.reserved(), 100u);
}

TEST(PageWorkBudget, ThePageEstimateAndTheDefaultBudget) {
  EXPECT_EQ(page_work_bytes(11000, 11000), std::uint64_t{11000} * 11000 * 16);
  EXPECT_EQ(page_work_bytes(0, 5), 0u);
  EXPECT_GE(default_page_work_budget(), std::uint64_t{1} << 30);
  EXPECT_LE(default_page_work_budget(), std::uint64_t{4} << 30);
}

}  // namespace
}  // namespace velumi::app::pipeline
