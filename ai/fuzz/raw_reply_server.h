#pragma once
// A loopback server for the transfer harness: it answers the requests of
// one input with that input's bytes as they are, so that status lines,
// header lines and bodies no real server would send reach the client.
//
// The first request of an input gets the first reply, every later one the
// second. The server closes the connection after each reply, or, for an
// input that asks to keep it, leaves it open for as long as the client
// comes back within a few milliseconds, so that a kept connection is
// reused (a body without framing then ends when the server closes).
// At most `kMaxRequests` requests are answered per input (redirects and
// retries end there).
//
// Every outside address must stay on this machine: `route_all_through`
// makes this server libcurl's proxy for every scheme, so a redirect to any
// host comes back here.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velumi::fuzz {

class RawReplyServer {
 public:
  static constexpr std::size_t kMaxRequests = 16;

  RawReplyServer();
  ~RawReplyServer();
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  // Sets the proxy variables of libcurl to this server.
  void route_all_through() const;

  // The replies of the next input; the request count starts again.
  void serve(std::string_view first, std::string_view second, bool keep_connections);

 private:
  void run();
  std::string next_reply();
  bool keeps_connections() const;

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string first_, second_;
  std::size_t requests_ = 0;
  bool keep_connections_ = false;
  std::thread thread_;
};

}  // namespace velumi::fuzz
