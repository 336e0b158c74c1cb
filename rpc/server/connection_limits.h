#pragma once
// What one client may hold of the server: connections and time (see
// connection_server.h).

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
  // The body's deadline: this much, plus its declared length at the rate
  // below, counted from the end of the headers.
  std::chrono::milliseconds body_deadline{60'000};
  std::uint64_t body_bytes_per_second = 8ull << 20;
  std::chrono::milliseconds keep_alive{5'000};
  std::chrono::milliseconds io_timeout{5'000};
  std::size_t max_requests_per_connection = 1000;
  // Long-lived streamed replies open at once (event streams and the agent
  // endpoint's session streams together); past it a stream gets 503.
  std::size_t max_streams = 64;
};

// The streams allowed with `limits`: a quarter of either connection cap
// (rounded up) is always kept for ordinary requests.
inline std::size_t stream_limit(const ConnectionLimits& limits) {
  const auto kept = [](std::size_t cap) { return cap - (cap + 3) / 4; };
  return std::min({limits.max_streams, kept(limits.max_connections_per_address), kept(limits.max_connections)});
}

}  // namespace velumi::rpc
