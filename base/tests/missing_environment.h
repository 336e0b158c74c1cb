#pragma once
// The one way a test steps aside when this machine lacks what it needs (a
// program, a package, a font, a display, a part of the build):
//
//   if (!python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << "python3-torch is not installed";
//
// By hand, on a partial machine, that is a skip with its reason. Under
// VELUMI_REQUIRE_TEST_ENVIRONMENT=1 (scripts/test.sh sets it: scripts/setup.sh
// has installed everything the tests use) it fails the test with the same
// reason, so a run cannot pass a test that did not run. A skip that holds
// everywhere (a sanitizer build, another processor) stays a plain GTEST_SKIP.
// Like GTEST_SKIP, it returns from the function it is written in.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace velumi::testing {

inline constexpr const char* kRequireTestEnvironment = "VELUMI_REQUIRE_TEST_ENVIRONMENT";

// True when a missing environment is the run's failure rather than a skip.
inline bool test_environment_required() {
  const char* value = std::getenv(kRequireTestEnvironment);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

inline ::testing::TestPartResult::Type missing_environment_outcome() {
  return test_environment_required() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* missing_environment_heading() {
  return test_environment_required()
             ? "this machine lacks what the test needs, and VELUMI_REQUIRE_TEST_ENVIRONMENT is set "
               "(scripts/setup.sh installs everything the tests use)"
             : "";
}

}  // namespace velumi::testing

// GTEST_SKIP() with the outcome chosen at run time; the reason is streamed
// after it.
#define VELUMI_SKIP_MISSING_ENVIRONMENT()                                             \
  return GTEST_MESSAGE_(::velumi::testing::missing_environment_heading(),             \
                        ::velumi::testing::missing_environment_outcome())
