/*
 * Runs a background thread that accepts loopback TCP connections, reads a request just far enough
 * to know it is complete, and sends back the configured bytes unchecked. The constructor listens
 * before it starts the thread, so a client can connect as soon as it returns. serve() swaps the
 * replies from the caller's thread while run() fetches them through next_reply() and
 * keeps_connections(), so one mutex guards them. The destructor wakes the loop through a pipe.
 */
#include "ai/fuzz/raw_reply_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/fuzz/require.h"

namespace velumi::fuzz {
namespace {

// How long a kept connection waits for the client's next request, and how
// long the server waits for the rest of a request it has begun to read.
constexpr int kLingerMs = 20;
// Bounds each wait for more bytes rather than the whole request, since read_request polls again
// before every recv.
constexpr int kReadMs = 500;
constexpr std::size_t kMaxRequestBytes = std::size_t{1} << 20;

// A hang-up also counts as readable, which lets the recv that follows report it.
bool wait_readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  int ready = 0;
  do ready = ::poll(&entry, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The Content-Length of a request head (the client sends every body with one).
std::size_t body_length(std::string_view head) {
  // The leading newline ties the name to the start of a header line, so "X-Content-Length:" does
  // not match.
  static constexpr std::string_view kName = "\ncontent-length:";
  for (std::size_t at = 0; at + kName.size() <= head.size(); ++at) {
    std::size_t i = 0;
    while (i < kName.size() && lower(head[at + i]) == kName[i]) ++i;
    if (i < kName.size()) continue;
    std::size_t start = at + kName.size();
    while (start < head.size() && head[start] == ' ') ++start;
    std::size_t value = 0;
    // Parsing stops at the first non-digit, so "12\r\n" gives 12. Without digits, or when the
    // number overflows, value stays 0 and the request counts as having no body.
    std::from_chars(head.data() + start, head.data() + head.size(), value);
    return value;
  }
  return 0;
}

// Reads one request, head and body; false when the client went away or
// stopped half-way.
bool read_request(int connection) {
  std::string request;
  char buffer[4096];
  // npos means the length is not known yet, which keeps the loop reading until the blank line
  // arrives.
  std::size_t needed = std::string::npos;
  while (request.size() < needed) {
    if (!wait_readable(connection, kReadMs)) return false;
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(got));
    if (request.size() > kMaxRequestBytes) return false;
    if (needed == std::string::npos) {
      const std::size_t end = request.find("\r\n\r\n");
      // With the blank line found at offset 40 and a Content-Length of 5, needed is 40 + 4 + 5 =
      // 49.
      if (end != std::string::npos) needed = end + 4 + body_length(std::string_view(request).substr(0, end + 2));
    }
  }
  return true;
}

bool write_all(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the process.
    const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

RawReplyServer::RawReplyServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listener_ >= 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
  require(::listen(listener_, 16) == 0);
  // The bind left the port at 0, so the kernel chose a free one; getsockname is how it becomes
  // known.
  socklen_t length = sizeof address;
  require(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  port_ = ntohs(address.sin_port);
  require(::pipe2(wake_, O_CLOEXEC) == 0);
  // Started last, because run() uses the listener and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

RawReplyServer::~RawReplyServer() {
  const char stop = 0;
  (void)!::write(wake_[1], &stop, 1);
  // The join must come before the closes: until then the loop still polls these descriptors.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RawReplyServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawReplyServer::route_all_through() const {
  // libcurl reads the plain-http proxy from the lower-case name only, hence no HTTP_PROXY here. A
  // no_proxy entry could let a host bypass the server, so both spellings are removed.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
}

void RawReplyServer::serve(std::string_view first, std::string_view second, bool keep_connections) {
  std::lock_guard lock(mutex_);
  keep_connections_ = keep_connections;
  first_ = first;
  second_ = second;
  requests_ = 0;
}

bool RawReplyServer::keeps_connections() const {
  std::lock_guard lock(mutex_);
  return keep_connections_;
}

std::string RawReplyServer::next_reply() {
  std::lock_guard lock(mutex_);
  ++requests_;
  // An empty reply makes run() close the connection without sending anything, from the 17th
  // request on.
  if (requests_ > kMaxRequests) return {};
  return requests_ == 1 ? first_ : second_;
}

// One connection at a time: the client sends one request after another. A
// new connection replaces the kept one.
void RawReplyServer::run() {
  int connection = -1;
  for (;;) {
    pollfd entries[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {connection, POLLIN, 0}};
    // The linger timeout applies only while a connection is open, so ready is 0 only then and the
    // close below has a valid descriptor.
    const int ready = ::poll(entries, connection >= 0 ? 3 : 2, connection >= 0 ? kLingerMs : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (entries[0].revents) break;
    if (ready == 0) {
      ::close(connection);
      connection = -1;
      continue;
    }
    if (entries[1].revents & POLLIN) {
      const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        if (connection >= 0) ::close(connection);
        connection = accepted;
      }
      continue;
    }
    if (connection >= 0 && entries[2].revents) {
      const std::string reply = read_request(connection) ? next_reply() : std::string();
      // The order matters: the reply is written in full before the keep setting is asked for.
      if (reply.empty() || !write_all(connection, reply) || !keeps_connections()) {
        ::close(connection);
        connection = -1;
      }
    }
  }
  if (connection >= 0) ::close(connection);
}

}  // namespace velumi::fuzz
