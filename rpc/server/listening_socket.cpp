/*
 * Resolves a host to its addresses and tries them in order, keeping the first socket that both
 * binds and listens. Each attempt is held by an owning object, so a failed one is closed as its
 * loop turn ends. When none succeeds, the caller gets the errno of the last.
 */
#include "rpc/server/listening_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace velumi::rpc {

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in `other`, so its destructor does not close the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t ListeningSocket::port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // 0 stands for failure: an empty socket (-1) ends here too.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return 0;
}

Result<ListeningSocket> listen_on(const std::string& host, std::uint16_t port, int* errnum) {
  if (errnum) *errnum = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return fail("failed to resolve `{}`: {}", host, ::gai_strerror(rc));

  int error = EADDRNOTAVAIL;
  ListeningSocket bound;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    ListeningSocket candidate(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (candidate.fd() < 0) {
      // Not fatal: a host may resolve to a family this system lacks, and the next address may
      // work.
      error = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(candidate.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The kernel caps the backlog at net.core.somaxconn: asking for the
    // most an int holds gives the system's maximum.
    if (::bind(candidate.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(candidate.fd(), INT_MAX) != 0) {
      // Saved before `candidate` is destroyed, since its close() may overwrite errno.
      error = errno;
      continue;
    }
    bound = std::move(candidate);
    break;
  }
  ::freeaddrinfo(found);
  if (bound.fd() < 0) {
    if (errnum) *errnum = error;
    return std::unexpected(Error::from_errno(fmt::format("failed to bind `{}:{}`", host, port), error));
  }
  return bound;
}

}  // namespace velumi::rpc
