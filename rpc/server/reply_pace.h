#pragma once
// Whether the client of a reply takes it fast enough, judged each time a
// write of the reply that waits for room looks at what the client has
// taken (acknowledged). Time is the time the reply's writes have waited in
// all: the time the server spends making the reply is not the client's.
//
// The client is too slow, and the connection ends, once
//  - it takes nothing for the I/O time-out plus the time the minimum write
//    rate takes to free two segments (a receiver opens its window about
//    two segments at a time: on loopback a segment is 64 KiB, 8 s at
//    16 KiB/s): the stall limit;
//  - or it falls more than the write grace time behind the minimum rate,
//    where what it took ahead of the rate counts for the grace time at
//    most: one that keeps the rate on average but runs late (a busy
//    machine, a reader that paused, a window opened coarsely) is not cut
//    off, and one that read 24 MiB at once and then drips a byte every two
//    seconds is cut two grace times after its burst, not after the 25
//    minutes its burst is worth at the minimum rate.
// Judged over a sliding window instead, a window short enough to cut the
// dripping client soon cuts a client at exactly the minimum rate whose
// acknowledgements come two segments at a time, and one long enough to
// hold that client lets one at half the rate through.
//
//   ReplyPace pace(limits, segment);
//   pace.taken(waited, taken);                  // at each look
//   if (pace.judge(waited) == ReplyPace::Verdict::too_slow) end the connection

#include <chrono>
#include <cstdint>

#include "rpc/server/connection_limits.h"

namespace velumi::rpc {

class ReplyPace {
 public:
  using Duration = std::chrono::nanoseconds;

  // `segment`: the connection's segment size in bytes (0 when unknown).
  ReplyPace(const ConnectionLimits& limits, std::uint64_t segment);

  // The client had taken `taken` bytes of the reply after `waited` of the
  // reply's writes waiting (neither ever goes down).
  void taken(Duration waited, std::uint64_t taken);

  enum class Verdict {
    keeping_rate,  // at or ahead of the minimum rate
    behind_rate,   // behind it by less than the grace time
    too_slow,      // the connection ends
  };
  Verdict judge(Duration waited) const;

 private:
  Duration grace_;
  std::uint64_t rate_;  // bytes a second, at least 1
  Duration stall_limit_;
  std::uint64_t taken_ = 0;
  Duration taken_at_{};  // `waited` when `taken_` last grew
  // How far the client was ahead of the minimum rate (behind it when
  // negative) at `judged_at_`: at most the grace time.
  Duration ahead_{};
  Duration judged_at_{};
};

}  // namespace velumi::rpc
