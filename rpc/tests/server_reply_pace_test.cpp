// The rule a reply's client is held to, at fixed times: the server looks
// at what the client has taken every 100 ms of waiting, as a write that
// waits for room does, and ends the connection at the first look that
// finds it too slow. Default limits on loopback (segments of 65,483 bytes:
// the stall limit is 5 s plus 7.993 s).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "rpc/server/reply_pace.h"

namespace velumi::rpc {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kLoopbackSegment = 65'483;
constexpr std::uint64_t kReplyBurst = std::uint64_t{24} << 20;
constexpr double kMinimumWriteRate = 16 << 10;  // the default minimum, bytes a second

using ReplyTaken = std::function<std::uint64_t(milliseconds waited)>;

struct ReplyLooks {
  std::optional<milliseconds> cut;  // the look that found the client too slow
  int behind = 0;                   // looks that found it behind the rate
};

ReplyLooks look_at_reply(const ReplyTaken& taken, milliseconds horizon) {
  ReplyPace pace(ConnectionLimits{}, kLoopbackSegment);
  ReplyLooks looks;
  for (milliseconds waited{0}; waited <= horizon; waited += milliseconds(100)) {
    pace.taken(waited, taken(waited));
    const auto verdict = pace.judge(waited);
    if (verdict == ReplyPace::Verdict::too_slow) {
      looks.cut = waited;
      return looks;
    }
    if (verdict == ReplyPace::Verdict::behind_rate) ++looks.behind;
  }
  return looks;
}

std::uint64_t share_of_write_rate(milliseconds waited, double share, milliseconds late = {}) {
  const double seconds = static_cast<double>((waited - late).count()) / 1000.0;
  return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds * kMinimumWriteRate * share);
}

TEST(ServerReplyPace, ABurstBuysNoLongStallAndTheMinimumRateHoldsOverAnyStretch) {
  struct Row {
    const char* what;
    ReplyTaken taken;
    std::optional<milliseconds> cut;  // none: served for the ten minutes looked at
  };
  const auto two_segments = 2 * kLoopbackSegment;
  const Row rows[] = {
      // Ahead of the rate by 25 minutes, counted for 10 s: it falls 10 s
      // behind 20 s after the burst (the bytes it drips count for little).
      {"24 MiB at once, then a byte every 2 s", [](milliseconds t) { return kReplyBurst + t.count() / 2000; },
       milliseconds(20'100)},
      // 20 s of lag at 0.45 s a second: 44.4 s.
      {"24 MiB at once, then 55% of the rate", [](milliseconds t) { return kReplyBurst + share_of_write_rate(t, 0.55); },
       milliseconds(44'500)},
      {"nothing taken: 10 s behind the rate", [](milliseconds) { return std::uint64_t{0}; }, milliseconds(10'100)},
      // Taking a byte now and then is no stall, and still 10 s behind.
      {"a byte a second from the start", [](milliseconds t) { return std::uint64_t(t.count() / 1000); },
       milliseconds(10'100)},
      // The stall limit, with credit left: a burst then nothing.
      {"24 MiB at once, then nothing", [](milliseconds) { return kReplyBurst; }, milliseconds(13'000)},
      {"70% of the rate: 10 s behind at 33.3 s", [](milliseconds t) { return share_of_write_rate(t, 0.7); },
       milliseconds(33'400)},
      {"the minimum rate", [](milliseconds t) { return share_of_write_rate(t, 1.0); }, std::nullopt},
      {"the minimum rate, 8 s late", [](milliseconds t) { return share_of_write_rate(t, 1.0, milliseconds(8000)); },
       std::nullopt},
      // A receiver that opens its window two segments at a time: 128 KiB
      // every 7.993 s, the rate on average.
      {"the minimum rate, two segments at a time",
       [=](milliseconds t) { return two_segments * std::uint64_t(t.count() / 7993); }, std::nullopt},
      {"24 MiB at once, then the minimum rate", [](milliseconds t) { return kReplyBurst + share_of_write_rate(t, 1.0); },
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto looks = look_at_reply(row.taken, milliseconds(600'000));
    EXPECT_EQ(looks.cut, row.cut) << (looks.cut ? looks.cut->count() : -1) << " ms";
  }
}

// Which connection gives its place first: a client behind the rate, before
// one that keeps it, however much either took before.
TEST(ServerReplyPace, AClientBehindTheRateIsMarkedSoWhateverItTookBefore) {
  const auto dripping = look_at_reply([](milliseconds t) { return kReplyBurst + t.count() / 2000; }, milliseconds(20'000));
  // Ahead for the 10 s its burst counts for, behind from then on.
  EXPECT_EQ(dripping.behind, 100);
  const auto fast = look_at_reply([](milliseconds t) { return share_of_write_rate(t, 2.0); }, milliseconds(60'000));
  EXPECT_EQ(fast.behind, 0);
}

}  // namespace
}  // namespace velumi::rpc
