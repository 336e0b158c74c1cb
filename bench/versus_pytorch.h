#pragma once
// Timing one of our forward passes against the same network in Python
// PyTorch: one PyTorch run between two of ours, so that both see the same
// load on a shared machine; the medians and their ratio become counters.
//
//   versus_pytorch(state, [&] { run(); }, "/usr/bin/python3 ref.py --bench …");
//
// The command prints the milliseconds of one timed run (after its own
// warm-up) on its first line.
//
// `versus_served_pytorch` keeps one reference process for the whole
// benchmark instead: the command serves one timed run per line it reads and
// answers with its wall and process CPU milliseconds, so that its runs and
// ours alternate one by one without Python's start-up in between.
//
//   versus_served_pytorch(state, [&] { run(); }, "/usr/bin/python3 ref.py --bench … 0");
//
// `versus_in_process` times a reference written with libtorch ops in the
// benchmark itself, one run of each per iteration, in alternating order.
//
//   versus_in_process(state, [&] { ours(); }, [&] { eager(); });

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

struct ServedTiming {
  double wall_ms = 0;
  double cpu_ms = 0;  // process CPU time: steadier than wall time on a loaded machine
};

// A reference process that answers each "run" line with one timed run.
class ServedPytorch {
 public:
  explicit ServedPytorch(const std::string& command) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      close(to_child[1]);
      close(from_child[0]);
      const std::string exec = "exec " + command;
      execl("/bin/sh", "sh", "-c", exec.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~ServedPytorch() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ServedPytorch(const ServedPytorch&) = delete;
  ServedPytorch& operator=(const ServedPytorch&) = delete;

  std::optional<ServedTiming> run_once() {
    if (!in_ || !out_) return std::nullopt;
    std::fputs("run\n", in_);
    std::fflush(in_);
    ServedTiming t;
    if (std::fscanf(out_, "%lf %lf", &t.wall_ms, &t.cpu_ms) != 2) return std::nullopt;
    return t;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

inline double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double median_of(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// Each iteration runs ours once and the reference once (after a warm-up of
// ours; the reference warms up itself); the counters hold the median times
// and the medians of the per-pair ratios in wall and in process CPU time.
// `after_pair`, when given, is called after each pair with our wall
// milliseconds, outside the timing, to measure something else at the same
// moment.
template <class Run, class AfterPair = void (*)(double)>
void versus_served_pytorch(benchmark::State& state, Run run, const std::string& command,
                           AfterPair after_pair = [](double) {}) {
  ServedPytorch python(command);
  run();
  std::vector<double> ours, theirs, ratio_wall, ratio_cpu;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double start_cpu = process_cpu_ms();
    run();
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu_ms() - start_cpu;
    state.PauseTiming();
    const auto reference = python.run_once();
    if (reference) after_pair(wall);
    state.ResumeTiming();
    if (!reference) {
      state.SkipWithError("the PyTorch reference did not answer");
      return;
    }
    ours.push_back(wall);
    theirs.push_back(reference->wall_ms);
    ratio_wall.push_back(wall / reference->wall_ms);
    ratio_cpu.push_back(cpu / reference->cpu_ms);
  }
  state.counters["ours_median_ms"] = median_of(ours);
  state.counters["pytorch_median_ms"] = median_of(theirs);
  state.counters["ours_over_pytorch"] = median_of(ratio_wall);
  state.counters["ours_over_pytorch_cpu"] = median_of(ratio_cpu);
  state.counters["threads"] = at::get_num_threads();
}

// One run of ours and one of the reference per iteration, the one that goes
// first alternating so that neither always finds the caches warmed by the
// other; the counters are those of `versus_served_pytorch`.
template <class Ours, class Reference>
void versus_in_process(benchmark::State& state, Ours ours, Reference reference) {
  ours();
  reference();
  std::vector<double> ours_ms, theirs_ms, ratio_wall, ratio_cpu;
  auto timed = [](auto& run) {
    const auto start = std::chrono::steady_clock::now();
    const double start_cpu = process_cpu_ms();
    run();
    return ServedTiming{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                        process_cpu_ms() - start_cpu};
  };
  bool ours_first = true;
  for (auto _ : state) {
    ServedTiming mine, theirs;
    if (ours_first) {
      mine = timed(ours);
      state.PauseTiming();
      theirs = timed(reference);
    } else {
      state.PauseTiming();
      theirs = timed(reference);
      state.ResumeTiming();
      mine = timed(ours);
      state.PauseTiming();
    }
    state.ResumeTiming();
    ours_first = !ours_first;
    ours_ms.push_back(mine.wall_ms);
    theirs_ms.push_back(theirs.wall_ms);
    ratio_wall.push_back(mine.wall_ms / theirs.wall_ms);
    ratio_cpu.push_back(mine.cpu_ms / theirs.cpu_ms);
  }
  state.counters["ours_median_ms"] = median_of(ours_ms);
  state.counters["eager_median_ms"] = median_of(theirs_ms);
  state.counters["ours_over_eager"] = median_of(ratio_wall);
  state.counters["ours_over_eager_cpu"] = median_of(ratio_cpu);
  state.counters["threads"] = at::get_num_threads();
}

}  // namespace velumi::bench
