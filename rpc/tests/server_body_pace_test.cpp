// When the server stops waiting for a body, at fixed times: the body is
// looked at every 100 ms of waiting, as its reads come, under the default
// limits for a body held in memory (1 MiB/s over the last 10 s and an
// eighth of waiting, and a deadline of 60 s plus its length at that rate).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "rpc/server/body_pace.h"

namespace velumi::rpc {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kBodyMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kHeldBodyRate = kBodyMiB;

// `mib_per_second` MiB a second of waiting, from `from` on.
std::function<std::uint64_t(milliseconds)> steady_body(double mib_per_second, milliseconds from = {}) {
  return [=](milliseconds waited) {
    const double seconds = static_cast<double>((waited - from).count()) / 1000.0;
    return seconds <= 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds * mib_per_second * kBodyMiB);
  };
}

struct PacedBody {
  std::optional<std::uint64_t> declared;  // none: chunked
  std::uint64_t length;
  std::function<std::uint64_t(milliseconds waited)> sent;
  int handler_share = 0;  // the handler's own time between reads, in times the waiting
};

// The time since the body began at which the server cut it off; none when
// the whole body arrived.
std::optional<milliseconds> body_cut_at(const PacedBody& body) {
  BodyPace pace(ConnectionLimits{}, kHeldBodyRate, body.declared);
  for (milliseconds waited{0};; waited += milliseconds(100)) {
    const auto elapsed = waited * (1 + body.handler_share);
    const std::uint64_t total = std::min(body.sent(waited), body.length);
    pace.arrived(waited, total);
    if (total == body.length) return std::nullopt;
    if (pace.wait_left(waited, elapsed) == BodyPace::Duration::zero()) return elapsed;
  }
}

TEST(ServerBodyPace, ABodyThatKeepsItsRateEndsWhateverItsSizeAndAPauseCountsAgainstTheWindowAlone) {
  struct Row {
    const char* what;
    PacedBody body;
    std::optional<milliseconds> cut;
  };
  const std::uint64_t gib = 1024 * kBodyMiB;
  const Row rows[] = {
      // Its deadline grows with its length at the rate: past 60 s plus
      // 256 MiB at 8 MiB/s, and 1 GiB's seventeen minutes.
      {"256 MiB declared, at 1 MiB/s", {256 * kBodyMiB, 256 * kBodyMiB, steady_body(1.0)}, std::nullopt},
      {"256 MiB declared, at 0.95 MiB/s", {256 * kBodyMiB, 256 * kBodyMiB, steady_body(0.95)}, std::nullopt},
      {"1 GiB declared, at 1 MiB/s", {gib, gib, steady_body(1.0)}, std::nullopt},
      {"1 GiB chunked, at 1 MiB/s", {std::nullopt, gib, steady_body(1.0)}, std::nullopt},
      // 10 MiB within the last 11.25 s asks 0.89 MiB/s.
      {"256 MiB declared, at 0.85 MiB/s", {256 * kBodyMiB, 256 * kBodyMiB, steady_body(0.85)}, milliseconds(11'300)},
      // A burst buys no stall: cut 11.25 s after it, not at the 5 s I/O
      // time-out.
      {"20 MiB at once, then nothing", {256 * kBodyMiB, 256 * kBodyMiB, [](milliseconds) { return 20 * kBodyMiB; }},
       milliseconds(11'300)},
      // Ahead of the rate, a pause past 5 s: the last 11.25 s still hold
      // 10 MiB until 8.75 s into it.
      {"4 MiB/s for 10 s, 8 s of pause, 4 MiB/s again",
       {256 * kBodyMiB, 256 * kBodyMiB,
        [](milliseconds t) {
          return t <= milliseconds(10'000) ? steady_body(4.0)(t) : 40 * kBodyMiB + steady_body(4.0, milliseconds(18'000))(t);
        }},
       std::nullopt},
      {"4 MiB/s for 10 s, then nothing",
       {256 * kBodyMiB, 256 * kBodyMiB, [](milliseconds t) { return std::min(steady_body(4.0)(t), 40 * kBodyMiB); }},
       milliseconds(19'000)},  // 18.75 s, and marks merged within a sixteenth of the window
      // The deadline bounds what the handler's own time adds: 60 s plus
      // 100 MiB at 1 MiB/s, though the body comes at 2 MiB/s of waiting.
      {"a handler that takes four times the waiting", {100 * kBodyMiB, 100 * kBodyMiB, steady_body(2.0), 4},
       milliseconds(160'000)},
      // A chunked body's: 60 s plus what has arrived at 1 MiB/s, 40 MiB by
      // the 100 s it took.
      {"chunked, a handler that takes four times the waiting", {std::nullopt, 100 * kBodyMiB, steady_body(2.0), 4},
       milliseconds(100'000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto cut = body_cut_at(row.body);
    EXPECT_EQ(cut, row.cut) << (cut ? cut->count() : -1) << " ms";
  }
}

TEST(ServerBodyPace, TheDeadlineIsTheBodyDeadlinePlusItsLengthAtItsRate) {
  ConnectionLimits limits;
  EXPECT_EQ(BodyPace(limits, kHeldBodyRate, 256 * kBodyMiB).deadline(), std::chrono::seconds(60 + 256));
  BodyPace chunked(limits, kHeldBodyRate, std::nullopt);
  EXPECT_EQ(chunked.deadline(), std::chrono::seconds(60));
  chunked.arrived(milliseconds(1000), 30 * kBodyMiB);
  EXPECT_EQ(chunked.deadline(), std::chrono::seconds(90));
  // No rate asked: the body deadline alone.
  EXPECT_EQ(BodyPace(limits, 0, 256 * kBodyMiB).deadline(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace velumi::rpc
