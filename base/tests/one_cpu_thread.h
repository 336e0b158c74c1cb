#pragma once
// Runs a test's code on a thread of its own that may run on one CPU only
// (the first of the process's mask), as `taskset -c 0` or a container's CPU
// set would leave the whole process; the narrowing ends with the thread.

#include <sched.h>

#include <thread>

namespace velumi::testing {

// False when the mask could not be read or narrowed (`f` then did not run).
template <class F>
bool on_one_allowed_cpu(F&& f) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) == 0) return false;
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  bool narrowed = false;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    narrowed = ::sched_setaffinity(0, sizeof one, &one) == 0;
    if (narrowed) f();
  }).join();
  return narrowed;
}

}  // namespace velumi::testing
