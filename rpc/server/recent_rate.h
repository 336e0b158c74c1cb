#pragma once
// A body's rate judged over the recent past: once the server has waited a
// window's length for it, the body must have sent, within the last window
// of waiting, the bytes the rate asks for that long. Judged from the start
// instead, a burst pays for a long stall: 256 MiB sent in a second bought a
// body that then stopped four minutes at 1 MiB/s, holding its 256 MiB. Here
// one that stops is cut a window after its last bytes, whatever it sent
// before.
//
// A client that keeps the rate may still run a little late (a scheduler, a
// network, a sender that writes once a second): the window may be judged up
// to `lateness` after it ends, so bytes a little late still count for it.
//
// Time is the time spent waiting for the client only, as the connection
// counts it: the time a handler takes between reads is not the client's.
//
//   RecentRate rate(10s, 1 << 20, 1250ms);
//   rate.arrived(waited, body_bytes);          // after each read
//   wait at most rate.wait_left(waited);       // zero: too slow, cut it off

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velumi::rpc {

class RecentRate {
 public:
  using Duration = std::chrono::nanoseconds;

  // The bytes `window` at `bytes_per_second` asks for must have come within
  // the last `window + lateness` of waiting.
  RecentRate(Duration window, std::uint64_t bytes_per_second, Duration lateness = Duration::zero());

  // The body had sent `total` bytes in all after `waited` of waiting
  // (neither ever goes down).
  void arrived(Duration waited, std::uint64_t total);
  // How much longer the server may wait for more bytes, at `waited`, before
  // the last window holds fewer than the rate asks; zero once it does.
  Duration wait_left(Duration waited) const;

 private:
  struct Mark {
    Duration waited;
    std::uint64_t total;
  };

  Duration window_;       // the window as judged: its length and the lateness allowed
  std::uint64_t needed_;  // bytes a window must hold
  // Totals by time waited, oldest first: the last one at or before the
  // window's start and those after it. A new mark replaces the last one
  // while both lie within a step of the mark before them, so that a body
  // read a few bytes at a time keeps few (marks two apart are a step apart
  // at least). Replacing a mark only moves a total later, by less than a
  // step: the window is judged the more leniently for it, never the less.
  std::vector<Mark> marks_;
};

}  // namespace velumi::rpc
