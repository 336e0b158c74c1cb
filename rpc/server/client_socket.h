#pragma once
// One client's socket as a connection uses it: reads and writes never
// block past a deadline. While it waits for its client (for bytes of a
// request, or for room to write a reply the client does not read) the
// connection is marked as waiting on its client, so that a new connection
// over the caps may take its place (connection_server.h).
//
// Writes: each wait for room ends after the I/O time-out without progress,
// and once the writes of a reply have waited the write grace time in all,
// the client must have taken the reply at the minimum write rate on
// average; else the write fails and the connection ends.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rpc/server/connection_limits.h"

namespace velumi::rpc {

class ClientSocket {
 public:
  using Clock = std::chrono::steady_clock;

  ClientSocket(int fd, std::atomic<std::int64_t>& waiting_since, const ConnectionLimits& limits,
               const std::atomic<bool>& stopping)
      : fd_(fd), waiting_since_(waiting_since), limits_(limits), stopping_(stopping) {}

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

 private:
  // Waits for `events` until `until`, marked as waiting on the client.
  bool wait_for_client(short events, Clock::time_point until);

  int fd_;
  std::atomic<std::int64_t>& waiting_since_;
  const ConnectionLimits& limits_;
  const std::atomic<bool>& stopping_;
  std::uint64_t reply_written_ = 0;
  Clock::duration write_waited_{};
};

// Waits for `events` on `fd` until `until`; false on time-out, stop or
// error. Waits are cut into short slices so that a stop is noticed.
bool wait_for_socket(int fd, short events, std::chrono::steady_clock::time_point until,
                     const std::atomic<bool>* stopping);

}  // namespace velumi::rpc
