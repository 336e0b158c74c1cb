// How many threads llama.cpp gets: a chosen count wins, else its default cut
// to the CPUs this process may use; VELUMI_LLM_THREADS is read as digits
// only.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/tests/env_guard.h"
#include "llm/local/thread_count.h"

namespace velumi::llm {
namespace {

// Without a chosen count the result is the smaller of the default and the CPU count, but at least
// 1: a default of 4 on 2 CPUs gives 2. A chosen count is not cut, so 8 on one CPU stays 8.
TEST(ThreadCount, TheDefaultIsCutToTheAllowedCpusAndAChosenCountWins) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> chosen;
    std::int32_t default_count;
    // Zero means unknown and sets no limit. The row with 2^40 guards the comparison: narrowed to
    // 32 bits first, that count would turn into 0.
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

// The accepted range is 1 to 1024, with both sides of the upper end tested. A leading zero does
// not mean octal, so "08" is 8, and a number too long for any integer type is refused, not
// wrapped.
TEST(ThreadCount, TheOverrideIsDigitsOnlyMakingAWholePositiveNumber) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> expected;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"2x", std::nullopt},
      {" ", std::nullopt},
      {"1025", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // Nothing but digits: no sign, no white space on either side.
      {"+8", std::nullopt},
      {" 8", std::nullopt},
      {"\n9", std::nullopt},
      {"8 ", std::nullopt},
      {"\t8", std::nullopt},
      {"8\n", std::nullopt},
      {"-0", std::nullopt},
      {"0x8", std::nullopt},
      {"1", 1},
      {"3", 3},
      {"08", 8},
      {"1024", 1024},
  };
  for (const Case& c : cases) {
    // The debug format prints tabs and line feeds as escapes, so rows that differ only in white
    // space can be told apart. A null pointer cannot become a string_view and is handled first.
    const std::string shown = c.text ? fmt::format("{:?}", std::string_view(c.text)) : "(unset)";
    EXPECT_EQ(thread_override(c.text), c.expected) << shown;
  }
}

// A value that is set but refused leaves the default and says so, quoted
// so that its line feeds stay on the log line.
TEST(ThreadCount, ARefusedOverrideFromTheEnvironmentIsLogged) {
  constexpr std::string_view kWarning =
      "VELUMI_LLM_THREADS is not a whole number from 1 to 1024; the default thread count is used";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int32_t> threads;
    // The quoted value expected in the record's single field, or empty when nothing may be logged.
    // An unset and an empty variable are both silent; "0" is all digits but out of range, so it
    // warns.
    std::optional<std::string> logged;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"6", 6, std::nullopt},
      {"+8", std::nullopt, R"("+8")"},
      {"\n9", std::nullopt, R"("\n9")"},
      {"0", std::nullopt, R"("0")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EnvGuard env;
    env.set("VELUMI_LLM_THREADS", c.value);
    // A new sink for each row, so a warning from an earlier row cannot be counted again.
    auto capture = std::make_shared<log::CaptureSink>();
    log::SinkGuard guard(capture);
    EXPECT_EQ(thread_override_from_environment(), c.threads);
    std::vector<log::Record> records = capture->records();
    // Other parts of the program may log to the same sink; only the records of this target are
    // judged.
    std::erase_if(records, [](const log::Record& r) { return r.target != "velumi_llm::threads"; });
    if (!c.logged) {
      EXPECT_TRUE(records.empty()) << capture->all_text();
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].message, kWarning);
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].value, *c.logged);
  }
}

}  // namespace
}  // namespace velumi::llm
