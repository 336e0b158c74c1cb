#include "shell/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace velumi::shell {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// The handler only writes the signal's number into a pipe: the one thing it
// may safely do on any thread. The pipe exists before anyone waits on it.
struct StopPipe {
  int fds[2] = {-1, -1};
  StopPipe() { (void)::pipe2(fds, O_CLOEXEC); }
};
StopPipe& stop_pipe() {
  static StopPipe pipe;
  return pipe;
}
int write_end = -1;  // read by the handler, set before it is installed

void on_stop_signal(int signal) {
  const int saved = errno;
  const char number = static_cast<char>(signal);
  (void)::write(write_end, &number, 1);
  errno = saved;
}

}  // namespace

void reset_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) {
    sigaddset(&set, s);
    signal(s, SIG_DFL);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void arm_stop_signals() {
  write_end = stop_pipe().fds[1];
  if (write_end < 0) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : kStopSignals) sigaction(s, &action, nullptr);
}

int wait_for_stop_signal() {
  char number = 0;
  for (;;) {
    const ssize_t n = ::read(stop_pipe().fds[0], &number, 1);
    if (n == 1) return number;
    if (n < 0 && errno == EINTR) continue;
    // No pipe (it could not be made): nothing will ever arrive.
    ::pause();
  }
}

}  // namespace velumi::shell
