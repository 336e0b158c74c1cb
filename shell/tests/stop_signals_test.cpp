// Ctrl-C and SIGTERM: the system's default action until the stop signals
// are armed, then a clean wake-up of `wait_for_stop_signal`. Each case runs
// in a child process of its own, since it changes process-wide signal state.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "shell/stop_signals.h"

namespace velumi::shell {
namespace {

TEST(StopSignals, EndTheProcessUntilArmedThenWakeTheWaiter) {
  const struct {
    const char* what;
    int signal;
    bool arm;
    bool killed;  // else exits with the signal's number as its code
  } cases[] = {
      // A parent that left the signals blocked (a relaunch, a supervisor) holds nothing back.
      {"Ctrl-C before arming", SIGINT, false, true},
      {"SIGTERM before arming", SIGTERM, false, true},
      {"Ctrl-C once armed", SIGINT, true, false},
      {"SIGTERM once armed", SIGTERM, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, c.signal);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      reset_stop_signals();
      if (c.arm) arm_stop_signals();
      // Sent from another thread, as the system may deliver it to any.
      std::thread([signal = c.signal] { ::kill(::getpid(), signal); }).detach();
      ::_exit(wait_for_stop_signal());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.signal) << status;
    }
  }
}

}  // namespace
}  // namespace velumi::shell
