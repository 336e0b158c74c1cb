#pragma once
// How many threads llama.cpp computes with. Its own default (4) ignores the
// CPUs this process may use; on fewer CPUs its threads spin waiting for
// each other and generation runs ten times slower, so the default is cut to
// the CPUs the process may use (`cpu::allowed_cpu_count`: its affinity mask
// and its control group's CPU quota). A count chosen by the caller or by
// VELUMI_LLM_THREADS stands as it is.
//
//   params.n_threads = thread_count(chosen, params.n_threads, cpu::allowed_cpu_count());

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velumi::llm {

// `chosen` when given; else `default_count` at most `allowed_cpus`, and at
// least 1. An unknown CPU count (0) leaves the default.
std::int32_t thread_count(std::optional<std::int32_t> chosen, std::int32_t default_count, std::size_t allowed_cpus);

// VELUMI_LLM_THREADS's value: ASCII digits only (no sign, no white space)
// making a number from 1 to 1024, else none.
std::optional<std::int32_t> thread_override(const char* text);

// The override set in the environment. A value that is set but refused
// leaves the default, with a warning that says so.
std::optional<std::int32_t> thread_override_from_environment();

}  // namespace velumi::llm
