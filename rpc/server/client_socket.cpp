#include "rpc/server/client_socket.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace velumi::rpc {
namespace {

using std::chrono::milliseconds;

// Waits are cut into slices this long, so that a stopping server is noticed.
constexpr milliseconds stop_poll{200};
// A write waiting for room looks this often at what its client has taken.
constexpr milliseconds taken_poll{100};

std::uint64_t send_segment(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_snd_mss;
}

}  // namespace

bool wait_for_socket(int fd, short events, std::chrono::steady_clock::time_point until,
                     const std::atomic<bool>* stopping) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (stopping && *stopping) return false;
    const auto now = Clock::now();
    if (now >= until) return false;
    // Rounded up: a wait cut short of `until` by a fraction of a
    // millisecond would be taken for the client's end, not a time-out.
    auto left = std::chrono::ceil<milliseconds>(until - now);
    if (stopping) left = std::min(left, stop_poll);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

bool ClientSocket::wait_for_client(short events, Clock::time_point until) {
  waiting_.since = Clock::now().time_since_epoch().count();
  const bool ready = wait_for_socket(fd_, events, until, &stopping_);
  waiting_.since = 0;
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
  reply_from_ = sent_;
  pace_.reset();
  write_waited_ = Clock::duration::zero();
}

bool ClientSocket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      sent_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // The client's window is full: it has to read before the reply goes on.
    if (!wait_for_room()) return false;
  }
  return true;
}

std::uint64_t ClientSocket::unacknowledged() const {
  // A socket that cannot say is taken to have had everything acknowledged.
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

std::uint64_t ClientSocket::client_taken() const { return sent_ - std::min(sent_, unacknowledged()); }

bool ClientSocket::wait_for_room() {
  const auto start = Clock::now();
  if (!pace_) {
    if (segment_ == 0) segment_ = send_segment(fd_);
    pace_.emplace(limits_, segment_);
    taken_ = client_taken();
    taken_at_ = start;
  }
  bool ready = false;
  auto verdict = ReplyPace::Verdict::behind_rate;
  for (;;) {
    const auto now = Clock::now();
    // Bytes taken free room: the send is tried again at once, since the
    // socket reports room only once a third of its buffer is free.
    if (const std::uint64_t taken = client_taken(); taken > taken_) {
      taken_ = taken;
      taken_at_ = now;
      ready = true;
    }
    const auto waited = write_waited_ + (now - start);
    pace_->taken(waited, taken_ > reply_from_ ? taken_ - reply_from_ : 0);
    verdict = pace_->judge(waited);
    if (verdict == ReplyPace::Verdict::too_slow || ready || stopping_) break;
    // Either way the client has kept the reply waiting since it last took
    // bytes; keeping the minimum rate it is the last to give its place.
    const bool keeping_rate = verdict == ReplyPace::Verdict::keeping_rate;
    (keeping_rate ? waiting_.keeping_rate_since : waiting_.since) = taken_at_.time_since_epoch().count();
    (keeping_rate ? waiting_.since : waiting_.keeping_rate_since) = 0;
    ready = wait_for_socket(fd_, POLLOUT, now + taken_poll, nullptr);
  }
  waiting_.since = 0;
  waiting_.keeping_rate_since = 0;
  write_waited_ += Clock::now() - start;
  return verdict != ReplyPace::Verdict::too_slow && !stopping_;
}

void ClientSocket::drain_for_close() {
  constexpr auto linger = std::chrono::seconds(1);
  constexpr std::size_t most = 16 << 20;
  ::shutdown(fd_, SHUT_WR);
  const auto start = Clock::now();
  const auto until = start + std::max<Clock::duration>(linger, limits_.io_timeout);
  std::array<char, 16 << 10> scratch;
  for (std::size_t dropped = 0; dropped < most && !stopping_;) {
    const auto now = Clock::now();
    // What the client's TCP has acknowledged a reset no longer takes from
    // it (RFC 9112, section 9.6); a reply still in flight it would.
    if (now >= until || (now >= start + linger && unacknowledged() == 0)) return;
    const auto next = now < start + linger ? start + linger : now + taken_poll;
    const auto wait_until = std::min(next, until);
    if (!wait_for_socket(fd_, POLLIN, wait_until, &stopping_)) {
      if (Clock::now() < wait_until) return;  // stopped, or the socket failed
      continue;
    }
    const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

bool ClientSocket::peer_gone() const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace velumi::rpc
