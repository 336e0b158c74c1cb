// Every benchmark keeps freed memory as the velumi executable does while a
// job runs, and flushes denormals as it does, so that what it measures is
// what a user's process does. VELUMI_DEFAULT_MALLOC=1 leaves the C library's
// defaults and VELUMI_KEEP_DENORMALS=1 the processor's, to measure what each
// gains.
//
// Each also names the CPU path it ran on (oneDNN's, ATen's, OpenBLAS's and
// our own vector level, and the denormal mode) in its context, so that runs
// capped to AVX2 on a machine with AVX-512 (bench/cpu_paths.py) say so.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/cpu/denormals.h"
#include "base/memory/freed_memory.h"
#include "ml/common/device/cpu_path.h"

namespace {

bool asked(const char* variable) {
  const char* value = std::getenv(variable);
  return value && std::string_view(value) == "1";
}

// A benchmark's forwards run as a job's do.
[[maybe_unused]] const bool kept = [] {
  if (asked("VELUMI_DEFAULT_MALLOC")) return false;
  velumi::set_up_freed_memory();
  velumi::keep_freed_memory_while_jobs_run(true);
  return true;
}();

[[maybe_unused]] const bool flushed = [] {
  if (asked("VELUMI_KEEP_DENORMALS")) return false;
  velumi::cpu::flush_denormals_to_zero();
  return true;
}();

[[maybe_unused]] const bool named = [] {
  benchmark::AddCustomContext("cpu_path", velumi::ml::cpu_path_description() + ", denormals " +
                                              (velumi::cpu::denormals_flushed() ? "flushed" : "kept"));
  return true;
}();

}  // namespace
