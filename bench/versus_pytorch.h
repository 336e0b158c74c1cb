#pragma once
// Timing one of our forward passes against the same network in Python
// PyTorch: one PyTorch run between two of ours, so that both see the same
// load on a shared machine; the medians and their ratio become counters.
//
//   versus_pytorch(state, [&] { run(); }, "/usr/bin/python3 ref.py --bench …");
//
// The command prints the milliseconds of one timed run (after its own
// warm-up) on its first line.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velumi::bench {

inline double pytorch_ms(const std::string& command) {
  double ms = 0;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[64] = {};
    if (fgets(line, sizeof line, pipe)) ms = std::atof(line);
    pclose(pipe);
  }
  return ms;
}

template <class Run>
void versus_pytorch(benchmark::State& state, Run run, const std::string& command) {
  run();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run();
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    theirs.push_back(pytorch_ms(command));
    state.ResumeTiming();
  }
  std::ranges::sort(ours);
  std::ranges::sort(theirs);
  const double ours_ms = ours[ours.size() / 2], torch_ms = theirs[theirs.size() / 2];
  state.counters["ours_median_ms"] = ours_ms;
  state.counters["pytorch_median_ms"] = torch_ms;
  state.counters["ours_over_pytorch"] = torch_ms > 0 ? ours_ms / torch_ms : 0;
}

}  // namespace velumi::bench
