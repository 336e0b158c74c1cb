#include "rpc/server/client_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace velumi::rpc {
namespace {

using std::chrono::milliseconds;

// Waits are cut into slices this long, so that a stopping server is noticed.
constexpr milliseconds stop_poll{200};

}  // namespace

bool wait_for_socket(int fd, short events, std::chrono::steady_clock::time_point until,
                     const std::atomic<bool>* stopping) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (stopping && *stopping) return false;
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (stopping) left = std::min(left, stop_poll);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

bool ClientSocket::wait_for_client(short events, Clock::time_point until) {
  waiting_since_ = Clock::now().time_since_epoch().count();
  const bool ready = wait_for_socket(fd_, events, until, &stopping_);
  waiting_since_ = 0;
  return ready;
}

bool ClientSocket::wait_readable(Clock::time_point until) { return wait_for_client(POLLIN, until); }

ssize_t ClientSocket::receive(char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, into, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void ClientSocket::begin_reply() {
  reply_written_ = 0;
  write_waited_ = Clock::duration::zero();
}

bool ClientSocket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      reply_written_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // The client's window is full: it has to read before the reply goes on.
    const auto at_rate = milliseconds(reply_written_ * 1000 / std::max<std::uint64_t>(limits_.min_write_rate, 1));
    const auto allowed = std::max<Clock::duration>(limits_.write_rate_grace, at_rate) - write_waited_;
    if (allowed <= Clock::duration::zero()) return false;
    const auto start = Clock::now();
    const bool ready = wait_for_client(POLLOUT, start + std::min<Clock::duration>(limits_.io_timeout, allowed));
    write_waited_ += Clock::now() - start;
    if (!ready) return false;
  }
  return true;
}

bool ClientSocket::peer_gone() const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace velumi::rpc
