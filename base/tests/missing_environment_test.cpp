// A test's skip for a missing environment: a skip by hand, a failure with
// its reason under VELUMI_REQUIRE_TEST_ENVIRONMENT (as scripts/test.sh runs).

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/tests/missing_environment.h"

namespace velumi::testing {
namespace {

void step_aside_for_a_missing_program() {
  VELUMI_SKIP_MISSING_ENVIRONMENT() << "frobnicator is not installed";
  ADD_FAILURE() << "the test went on after its skip";
}

TEST(MissingEnvironment, SkipsByHandAndFailsWithItsReasonWhenTheRunRequiresIt) {
  const char* before = std::getenv(kRequireTestEnvironment);
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    std::optional<std::string> setting;
    ::testing::TestPartResult::Type outcome;
  };
  const Case cases[] = {
      {std::nullopt, ::testing::TestPartResult::kSkip},
      {"", ::testing::TestPartResult::kSkip},
      {"0", ::testing::TestPartResult::kSkip},
      {"1", ::testing::TestPartResult::kFatalFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    if (c.setting) ::setenv(kRequireTestEnvironment, c.setting->c_str(), 1);
    else ::unsetenv(kRequireTestEnvironment);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      step_aside_for_a_missing_program();
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.outcome);
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("frobnicator is not installed"),
              std::string::npos)
        << results.GetTestPartResult(0).message();
  }
  if (saved) ::setenv(kRequireTestEnvironment, saved->c_str(), 1);
  else ::unsetenv(kRequireTestEnvironment);
}

}  // namespace
}  // namespace velumi::testing
