#pragma once
// When the server stops waiting for a request's body. A body is cut off
// when the last stretch of waiting for it holds less than its rate asks
// (recent_rate.h: the body's grace time at its rate, within that time and
// an eighth), or at its deadline: the body deadline plus the time its
// length takes at its rate, its declared length or, for a chunked body,
// what has arrived of it. So a body that keeps its rate is never cut for
// its size (a 1 GiB upload at 1 MiB/s takes seventeen minutes and ends),
// and the deadline bounds only the time a handler spends between reads.
//
// A pause counts against the stretch alone: no other time-out cuts a body,
// so one that ran ahead of its rate may pause while the last stretch still
// holds what the rate asks, and one that bursts and then stops is cut a
// stretch after its burst.
//
// Time is of two kinds: `waited`, the time spent waiting for the client
// (what the rate is judged on), and `elapsed`, all the time since the body
// began (what the deadline is judged on).
//
//   BodyPace pace(limits, rate, declared_length);
//   pace.arrived(waited, total);                 // after each read
//   wait at most pace.wait_left(waited, elapsed);  // zero: cut it off

#include <chrono>
#include <cstdint>
#include <optional>

#include "rpc/server/connection_limits.h"
#include "rpc/server/recent_rate.h"

namespace velumi::rpc {

class BodyPace {
 public:
  using Duration = std::chrono::nanoseconds;

  // A body held to `bytes_per_second`, of `declared_length` (none when
  // chunked).
  BodyPace(const ConnectionLimits& limits, std::uint64_t bytes_per_second,
           std::optional<std::uint64_t> declared_length);

  // The body had sent `total` bytes in all after `waited` of waiting.
  void arrived(Duration waited, std::uint64_t total);
  // How much longer the server may wait for more bytes; zero once the body
  // is too slow or past its deadline.
  Duration wait_left(Duration waited, Duration elapsed) const;
  // The body's deadline now, from its start.
  Duration deadline() const;

 private:
  RecentRate recent_;
  Duration base_deadline_;
  std::uint64_t rate_;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t total_ = 0;
};

}  // namespace velumi::rpc
