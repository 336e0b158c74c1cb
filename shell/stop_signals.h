#pragma once
// Ctrl-C (SIGINT) and SIGTERM keep the system's default action, which ends
// the process at once, until the application is about to be published:
// a user who gives up on a long start-up is not kept waiting for it. From
// `arm_stop_signals` on they end the run cleanly through
// `wait_for_stop_signal` instead.

namespace velumi::shell {

// At the very start: the default action for SIGINT and SIGTERM, whatever
// mask and handling the process inherited (a relaunch keeps its parent's
// mask), and writes to a closed connection reported as errors rather than
// ending the process.
void reset_stop_signals();

// Installs the handler; from here a stop signal, on whatever thread it
// arrives, wakes `wait_for_stop_signal`. Calling it again changes nothing.
void arm_stop_signals();

// Blocks until a stop signal arrives after `arm_stop_signals`, and returns
// its number.
int wait_for_stop_signal();

}  // namespace velumi::shell
