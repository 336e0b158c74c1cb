#pragma once
// How many threads llama.cpp computes with. Its own default (4) ignores the
// CPUs this process may run on; on fewer CPUs its threads spin waiting for
// each other and generation runs ten times slower, so the default is cut to
// the CPUs of the process's affinity mask (which a container's CPU set and
// `taskset` narrow). A count chosen by the caller or by VELUMI_LLM_THREADS
// stands as it is.
//
//   params.n_threads = thread_count(chosen, params.n_threads, allowed_cpu_count());

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velumi::llm {

// `chosen` when given; else `default_count` at most `allowed_cpus`, and at
// least 1. An unknown CPU count (0) leaves the default.
std::int32_t thread_count(std::optional<std::int32_t> chosen, std::int32_t default_count, std::size_t allowed_cpus);

// VELUMI_LLM_THREADS's value: a whole number from 1 to 1024, else none.
std::optional<std::int32_t> thread_override(const char* text);

// The CPUs this process may run on (sched_getaffinity); 0 when unknown.
std::size_t allowed_cpu_count();

}  // namespace velumi::llm
