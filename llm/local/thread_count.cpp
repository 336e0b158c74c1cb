/*
 * Settles how many threads llama.cpp computes with. An explicit choice or a valid environment
 * value passes through unchanged, while the library default is cut to the allowed CPUs.
 */
#include "llm/local/thread_count.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/decimal.h"
#include "base/text/excerpt.h"

namespace velumi::llm {
namespace {

// Limits the environment value and also the CPU count before it is narrowed to 32 bits.
constexpr std::int32_t kMaxThreads = 1024;

}  // namespace

std::int32_t thread_count(std::optional<std::int32_t> chosen, std::int32_t default_count, std::size_t allowed_cpus) {
  if (chosen) return *chosen;
  if (allowed_cpus == 0) return default_count;
  const auto cpus = static_cast<std::int32_t>(std::min<std::size_t>(allowed_cpus, kMaxThreads));
  // A default of 4 becomes 2 on 2 CPUs and stays 4 on 16. The outer max turns a default of 0 into
  // 1.
  return std::max(1, std::min(default_count, cpus));
}

std::optional<std::int32_t> thread_override(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  // parse_u64_decimal alone would take a leading "+".
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  const auto value = parse_u64_decimal(digits);
  // Refuses "0" and "1025" alike; the upper bound also makes the cast below lossless.
  if (!value || *value == 0 || *value > kMaxThreads) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::int32_t> thread_override_from_environment() {
  const char* text = std::getenv("VELUMI_LLM_THREADS");
  if (text == nullptr || *text == '\0') return std::nullopt;  // set empty: as if unset
  const std::optional<std::int32_t> threads = thread_override(text);
  // Quoted with its escapes, so a line feed in the value stays on the line.
  if (!threads)
    log::warn("velumi_llm::threads",
              "VELUMI_LLM_THREADS is not a whole number from 1 to 1024; the default thread count is used",
              {{"value", fmt::format("{:?}", quoted_excerpt(text, 64))}});
  return threads;
}

}  // namespace velumi::llm
