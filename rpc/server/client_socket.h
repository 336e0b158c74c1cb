#pragma once
// One client's socket as a connection uses it: reads and writes never
// block past a deadline. While it waits for its client (for bytes of a
// request, or for room to write a reply the client does not read) the
// connection is marked as waiting on its client, so that a new connection
// over the caps may take its place (connection_server.h).
//
// Writes are judged by the bytes the client has taken (acknowledged), not
// by the room the kernel reports: a send buffer grown to megabytes is
// reported writable only once a third of it has drained, which a slow
// reader takes longer than the I/O time-out to do. The write fails, and the
// connection ends, when the client takes nothing for the I/O time-out (plus
// the time the minimum rate takes to free a few segments, as a receiver
// opens its window segments at a time), or when it falls more than the
// write grace time behind the minimum write rate, what it took ahead of
// that rate counting for the grace time at most (reply_pace.h): a burst
// buys no long stall. A write whose client keeps the minimum rate is
// nearly being answered: a new connection over the caps takes its place
// only when no other connection waits on its client.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "rpc/server/connection_limits.h"
#include "rpc/server/reply_pace.h"

namespace velumi::rpc {

// Since when a connection has been waiting on its client, in steady-clock
// ticks (0 while it is not), as the server's table of places reads it.
struct WaitingOnClient {
  // Idle, stalled in a request, or in a reply its client takes slower than
  // the minimum rate: a new connection over the caps takes its place first.
  std::atomic<std::int64_t> since{0};
  // In a reply whose client keeps the minimum rate: it gives its place only
  // when no connection waits as above.
  std::atomic<std::int64_t> keeping_rate_since{0};
};

class ClientSocket {
 public:
  using Clock = std::chrono::steady_clock;

  ClientSocket(int fd, WaitingOnClient& waiting, const ConnectionLimits& limits, const std::atomic<bool>& stopping)
      : fd_(fd), waiting_(waiting), limits_(limits), stopping_(stopping) {}

  int fd() const { return fd_; }

  // Waits until `until` for bytes from the client, marked as waiting on it;
  // false on time-out, stop or error.
  bool wait_readable(Clock::time_point until);
  // Takes what has arrived, without waiting: the byte count, 0 once the
  // client closed its end, -1 on an error or when nothing is there.
  ssize_t receive(char* into, std::size_t size);

  // The writes of a new reply are timed from now.
  void begin_reply();
  // Writes every byte, or fails (the client is gone, or too slow).
  bool write_all(std::string_view bytes);
  // Whether the client has closed its end (it reads as end of stream).
  bool peer_gone() const;
  // Ends the sending side and reads and drops what the client still sends
  // (never parsing it), so that the full close that follows does not reset
  // the connection while the last reply may still be lost to the reset:
  // until the client closes its side, or, once a linger time has passed,
  // until its TCP has acknowledged every byte written (at most for the
  // I/O time-out, and 16 MiB).
  void drain_for_close();

 private:
  // Waits for `events` until `until`, marked as waiting on the client.
  bool wait_for_client(short events, Clock::time_point until);
  // Waits until the client has taken more of what was written or the
  // socket has room; false once the client is too slow (see above).
  bool wait_for_room();
  // The bytes written and not yet acknowledged by the client.
  std::uint64_t unacknowledged() const;
  // The bytes the client has acknowledged since the socket opened.
  std::uint64_t client_taken() const;

  int fd_;
  WaitingOnClient& waiting_;
  const ConnectionLimits& limits_;
  const std::atomic<bool>& stopping_;
  std::uint64_t sent_ = 0;        // bytes written since the socket opened
  std::uint64_t reply_from_ = 0;  // `sent_` when the reply began
  std::uint64_t taken_ = 0;       // `client_taken()` as last seen
  Clock::time_point taken_at_{};  // when `taken_` last grew
  std::optional<ReplyPace> pace_;  // the reply's, once one of its writes waited
  std::uint64_t segment_ = 0;     // the connection's segment size, once known
  Clock::duration write_waited_{};
};

// Waits for `events` on `fd` until `until`; false on time-out (never
// before `until`), stop or error. Waits are cut into short slices so that
// a stop is noticed.
bool wait_for_socket(int fd, short events, std::chrono::steady_clock::time_point until,
                     const std::atomic<bool>* stopping);

}  // namespace velumi::rpc
