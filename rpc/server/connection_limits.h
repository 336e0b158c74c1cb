#pragma once
// What one client may hold of the server: connections, time and the bytes
// of a request's head (see connection_server.h).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velumi::rpc {

struct ConnectionLimits {
  std::size_t max_connections = 512;
  // All local clients (the window, the browser, agents) share 127.0.0.1.
  std::size_t max_connections_per_address = 384;
  std::chrono::milliseconds header_deadline{10'000};
  // A request's line and each header line, and the whole head; past either
  // the request is refused with 431 (414 for the request line) and its
  // connection closed.
  std::size_t max_header_line = (8 << 10) - 1;
  std::size_t max_head = 256 << 10;
  // Each line of a chunked body (a chunk's size and extensions, a trailer
  // field); past it the request is refused with 400.
  std::size_t max_chunk_line = 4 << 10;
  // The body's deadline: this much, plus the time its length (declared, or
  // what has arrived of a chunked one) takes at the rate it is held to,
  // counted from the start of its reading: a body that keeps its rate is
  // never cut for its size (body_pace.h).
  std::chrono::milliseconds body_deadline{60'000};
  // A body is cut off once, in the last stretch of this long (and an
  // eighth) that the server waited for it, it sent less than
  // `min_body_rate` bytes a second would (recent_rate.h): what it sent
  // before buys no stall, and a pause counts against this alone (the I/O
  // time-out does not cut a body). Only the time spent waiting for the
  // client counts, not the time a handler takes between reads.
  std::chrono::milliseconds body_rate_grace{10'000};
  std::uint64_t min_body_rate = 1024;
  // A body held in memory as it arrives claims part of a budget shared by
  // all requests; it must come at least this fast, judged the same way, so
  // that neither a trickle nor a burst that stalls holds a claim for long.
  std::uint64_t held_body_rate = 1 << 20;
  // A reply's writes: a client may fall this far behind `min_write_rate`
  // bytes a second over the time they waited, no further, and what it took
  // ahead of that rate counts for this long at most (reply_pace.h), else
  // the connection ends. A write that waits counts the connection as
  // waiting on its client, last of all while its client keeps that rate
  // (client_socket.h).
  std::chrono::milliseconds write_rate_grace{10'000};
  std::uint64_t min_write_rate = 16 << 10;
  // Each connection's send buffer in bytes; 0 leaves it to the system,
  // which grows it with the connection (to 4 MiB on loopback).
  int send_buffer = 0;
  std::chrono::milliseconds keep_alive{5'000};
  // How long a request's head waits for its next bytes, and a reply's
  // client may take nothing (plus the time of two segments, reply_pace.h).
  std::chrono::milliseconds io_timeout{5'000};
  std::size_t max_requests_per_connection = 1000;
  // Long-lived streamed replies open at once (event streams and the agent
  // endpoint's session streams together); past it the oldest gives way.
  std::size_t max_streams = 64;
};

// The streams allowed with `limits`: a quarter of either connection cap
// (rounded up) is always kept for ordinary requests.
inline std::size_t stream_limit(const ConnectionLimits& limits) {
  const auto kept = [](std::size_t cap) { return cap - (cap + 3) / 4; };
  return std::min({limits.max_streams, kept(limits.max_connections_per_address), kept(limits.max_connections)});
}

}  // namespace velumi::rpc
