#pragma once
// The server's listening socket, bound by us rather than by the HTTP
// library: the library sets SO_REUSEPORT, with which a second process binds
// a port the first one holds and the kernel splits the connections between
// them. Here only SO_REUSEADDR is set (a port in TIME_WAIT can be taken
// again at once, a port held by a listener cannot), and the backlog is the
// system's maximum.

#include <cstdint>
#include <string>
#include <utility>

#include "base/error/error.h"

namespace velumi::rpc {

// An open listening socket; closed when destroyed unless released.
class ListeningSocket {
 public:
  ListeningSocket() = default;
  explicit ListeningSocket(int fd) : fd_(fd) {}
  ListeningSocket(ListeningSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ~ListeningSocket();

  int fd() const { return fd_; }
  // The port the socket is bound to (the one the system chose for port 0).
  std::uint16_t port() const;
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Binds `host:port` and listens. The failure names the address; `errnum`
// receives the errno of the last attempt (EADDRINUSE for a held port), 0
// when the host did not resolve.
Result<ListeningSocket> listen_on(const std::string& host, std::uint16_t port, int* errnum = nullptr);

}  // namespace velumi::rpc
