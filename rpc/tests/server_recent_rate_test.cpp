// A body's rate judged over the last window of waiting: how much longer the
// server may wait for its next bytes, at fixed times.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "rpc/server/recent_rate.h"

namespace velumi::rpc {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kBurst = std::uint64_t{256} << 20;

// A window of 10 s at 1 KiB/s: 10,240 bytes a window.
TEST(ServerRecentRate, AStopIsCutAWindowAfterTheLastBytesThatKeptTheRate) {
  struct Step {
    int ms;
    std::optional<std::uint64_t> total;  // the body's bytes by then, if more arrived
    int left_ms;                         // the wait left after it
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
  };
  std::vector<Step> steady;  // 2 KiB a second for 20 s
  for (int s = 1; s <= 20; ++s) steady.push_back({1000 * s, 2048u * s, s < 4 ? 10'000 - 1000 * s : 6000});
  std::vector<Step> stopping = steady;
  stopping.push_back({25'000, std::nullopt, 1000});
  stopping.push_back({26'000, std::nullopt, 0});
  std::vector<Step> half;  // 512 bytes a second
  for (int s = 1; s <= 10; ++s) half.push_back({1000 * s, 512u * s, 10'000 - 1000 * s});
  const Row rows[] = {
      {"the first window gives any body its time",
       {{0, std::nullopt, 10'000}, {3000, std::nullopt, 7000}, {9999, 100, 1}, {10'000, std::nullopt, 0}}},
      {"a burst buys no stall, and a trickle after it none either",
       {{900, kBurst, 10'000}, {3000, kBurst + 1, 7900}, {6000, kBurst + 2, 4900}, {10'900, std::nullopt, 0}}},
      {"a body at twice the rate always has time left", steady},
      {"a body that stops is cut a window after it last kept the rate", stopping},
      {"a body at half the rate is cut when its first window ends", half},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RecentRate rate(std::chrono::seconds(10), 1024);
    for (const auto& step : row.steps) {
      if (step.total) rate.arrived(milliseconds(step.ms), *step.total);
      EXPECT_EQ(rate.wait_left(milliseconds(step.ms)), milliseconds(step.left_ms)) << "at " << step.ms << " ms";
    }
  }
}

// Many small reads close together are kept as few marks, and merging them
// only ever judges the body the more leniently.
TEST(ServerRecentRate, SmallReadsMergeWithoutCuttingABodyThatKeepsTheRate) {
  RecentRate rate(std::chrono::seconds(10), 1024);
  // 2 KiB a second, 8 bytes every 4 ms, for a minute.
  std::uint64_t total = 0;
  for (int ms = 4; ms <= 60'000; ms += 4) {
    total += 8;
    rate.arrived(milliseconds(ms), total);
    ASSERT_GT(rate.wait_left(milliseconds(ms)), milliseconds(4'000)) << "at " << ms << " ms";
  }
  // It stops: what it sent in its last 5 s still keeps the rate of a
  // window, and then it is cut.
  EXPECT_GT(rate.wait_left(milliseconds(64'000)), milliseconds(0));
  EXPECT_EQ(rate.wait_left(milliseconds(70'000)), milliseconds(0));
  // No rate asked: never cut.
  EXPECT_EQ(RecentRate(std::chrono::seconds(10), 0).wait_left(std::chrono::hours(1)), RecentRate::Duration::max());
}

// A client that keeps the rate but sends once a second, one send 400 ms
// late: judged at the window's end it falls short for those 400 ms; an
// allowed lateness keeps it, and a stop is still cut soon after.
TEST(ServerRecentRate, AClientThatKeepsTheRateButRunsLateIsNotCut) {
  struct Row {
    const char* what;
    RecentRate::Duration lateness;
    bool kept;
  };
  const Row rows[] = {
      {"no lateness allowed: the late send is cut", milliseconds(0), false},
      {"an eighth of the window allowed: kept", milliseconds(1250), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RecentRate rate(std::chrono::seconds(10), 1024, row.lateness);
    bool kept = true;
    int waited_ms = 0;
    for (int second = 1; second <= 30; ++second) {
      const int due_ms = 1000 * second + (second == 15 ? 400 : 0);
      // The server waits for the send at most what is left.
      if (rate.wait_left(milliseconds(waited_ms)) < milliseconds(due_ms - waited_ms)) kept = false;
      waited_ms = due_ms;
      rate.arrived(milliseconds(waited_ms), 1024u * second);
    }
    EXPECT_EQ(kept, row.kept);
    // It stops: cut within the window's lateness after it last kept the rate.
    EXPECT_EQ(rate.wait_left(milliseconds(waited_ms) + std::chrono::seconds(2) + row.lateness), milliseconds(0));
  }
}

}  // namespace
}  // namespace velumi::rpc
