#pragma once
// For tests against a real Secret Service: runs the calling test binary
// again inside a private D-Bus session (`dbus-run-session`) with a freshly
// unlocked GNOME Keyring whose files live in a temporary home, so neither
// the user's keyring nor a session bus is needed or touched. The child runs
// the selected (DISABLED_) tests; the parent checks its exit status.
//
//   TEST(Keyring, RoundTrip) {
//     auto run = run_under_private_keyring("Keyring.DISABLED_RoundTripChild");
//     if (run.skipped) VELUMI_SKIP_MISSING_ENVIRONMENT() << run.skip_reason;
//     EXPECT_EQ(run.exit_code, 0) << run.output;
//   }
//   TEST(Keyring, DISABLED_RoundTripChild) { ASSERT_TRUE(in_private_keyring()); ... }

#include <string>
#include <string_view>

namespace velumi::runtime::testing {

struct PrivateKeyringRun {
  bool skipped = false;
  std::string skip_reason;  // why the keyring could not be started
  int exit_code = -1;
  std::string output;       // the child's stdout and stderr
};

PrivateKeyringRun run_under_private_keyring(std::string_view gtest_filter);

// True inside the child started by `run_under_private_keyring`.
bool in_private_keyring();

}  // namespace velumi::runtime::testing
