// How many threads llama.cpp gets: a chosen count wins, else its default cut
// to the CPUs this process may run on.
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "llm/local/thread_count.h"

namespace velumi::llm {
namespace {

TEST(ThreadCount, TheDefaultIsCutToTheAllowedCpusAndAChosenCountWins) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> chosen;
    std::int32_t default_count;
    std::size_t allowed_cpus;
    std::int32_t expected;
  } cases[] = {
      {"one CPU", std::nullopt, 4, 1, 1},
      {"two CPUs", std::nullopt, 4, 2, 2},
      {"as many CPUs as the default", std::nullopt, 4, 4, 4},
      {"more CPUs than the default", std::nullopt, 4, 15, 4},
      {"unknown CPUs leave the default", std::nullopt, 4, 0, 4},
      {"a CPU count past any thread count", std::nullopt, 8, std::size_t{1} << 40, 8},
      {"a default of 0 still gets one thread", std::nullopt, 0, 2, 1},
      {"a chosen count above the CPUs", 8, 4, 1, 8},
      {"a chosen count below the default", 1, 4, 15, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(thread_count(c.chosen, c.default_count, c.allowed_cpus), c.expected) << c.name;
}

TEST(ThreadCount, TheOverrideIsAWholePositiveNumber) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> expected;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},     {"0", std::nullopt},   {"-2", std::nullopt},
      {"2x", std::nullopt},    {" ", std::nullopt},    {"1025", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"1", 1},                {"3", 3},               {"1024", 1024},
  };
  for (const Case& c : cases) EXPECT_EQ(thread_override(c.text), c.expected) << (c.text ? c.text : "(unset)");
}

TEST(ThreadCount, TheAllowedCpusAreThoseOfTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const std::size_t cpus = allowed_cpu_count();
  EXPECT_EQ(cpus, static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_GE(cpus, 1u);

  // Narrowed to one of its CPUs, the process counts one; a thread of its
  // own keeps the narrowing from outliving the test.
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  std::size_t narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = allowed_cpu_count();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace velumi::llm
