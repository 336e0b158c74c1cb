#include "rpc/server/connection_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/log/log.h"
#include "rpc/server/api_error.h"

namespace velumi::rpc {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view connections_log_target = "velumi_rpc::server";
// Waits are cut into slices this long, so that a stopping server is noticed.
constexpr milliseconds stop_poll{200};

// Set while a request is routed when its reply says "Connection: close":
// the library writes that header but would keep reading the connection.
// Each connection has its own thread, and requests are routed on it.
thread_local bool close_after_reply = false;
// The connection this thread serves (see `current_client_socket`).
thread_local int connection_socket = -1;

// Waits for `events` on `fd` until `until`; false on time-out, stop or error.
bool wait_for_socket(int fd, short events, Clock::time_point until, const std::atomic<bool>* stopping) {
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

std::string numeric_host(const sockaddr_storage& addr, socklen_t len, int& port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  std::from_chars(service, service + std::strlen(service), port);
  return host;
}

// A reply written without waiting to a connection that is not served.
void refuse_connection(int fd, std::string_view message) {
  const std::string body = ApiError{503, std::string(message)}.to_json();
  const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int current_client_socket() { return connection_socket; }

// The library's view of one connection: reads go through a buffer (the
// request parser reads a byte at a time) and fail once the deadline of the
// request being read has passed.
class ConnectionServer::Connection final : public httplib::Stream {
 public:
  Connection(int fd, std::string address, int port, const ConnectionLimits& limits, const std::atomic<bool>& stopping)
      : fd_(fd), address_(std::move(address)), port_(port), limits_(limits), stopping_(stopping) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  // A read was cut off by the deadline: the connection is not to be reused.
  bool expired() const { return expired_; }

  // Waits for the first byte of the next request; false when the client
  // stays idle for the keep-alive time, goes away, or the server stops.
  bool wait_for_request() {
    if (begin_ < end_) return true;
    return wait_for_socket(fd_, POLLIN, Clock::now() + limits_.keep_alive, &stopping_);
  }

  bool is_readable() const override {
    return begin_ < end_ || wait_for_socket(fd_, POLLIN, read_until(), &stopping_);
  }

  bool is_writable() const override {
    if (!wait_for_socket(fd_, POLLOUT, Clock::now() + limits_.io_timeout, nullptr)) return false;
    // Still there? A peer that closed reads as end of stream.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (size == 0) return 0;
    if (begin_ == end_) {
      if (!wait_for_socket(fd_, POLLIN, read_until(), &stopping_)) {
        expired_ = Clock::now() >= deadline_;
        return -1;
      }
      // A large read goes straight to the caller.
      if (size >= buffer_.size()) return receive(ptr, size);
      ssize_t n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, take);
    begin_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!wait_for_socket(fd_, POLLOUT, Clock::now() + limits_.io_timeout, nullptr)) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = address_;
    port = port_;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = numeric_host(addr, len, port);
  }

  socket_t socket() const override { return fd_; }

 private:
  // A read waits at most the I/O time-out, and never past the deadline.
  Clock::time_point read_until() const { return std::min(Clock::now() + limits_.io_timeout, deadline_); }

  ssize_t receive(char* into, std::size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  int fd_;
  std::string address_;
  int port_;
  const ConnectionLimits& limits_;
  const std::atomic<bool>& stopping_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool expired_ = false;
  std::array<char, 4096> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

ConnectionServer::ConnectionServer(ConnectionLimits limits) : limits_(limits) {
  // Only for the Keep-Alive header of replies, which should say what holds.
  set_keep_alive_max_count(limits_.max_requests_per_connection);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive).count());
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    close_after_reply = res.get_header_value("Connection") == "close";
  });
}

ConnectionServer::~ConnectionServer() {
  stop();
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return open_ == 0 && !serving_; });
}

std::size_t ConnectionServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionServer::serve(ListeningSocket socket) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  // The library ends streamed replies when this reads as closed.
  svr_sock_ = socket.fd();
  serving_ = true;
  while (!stopping_) {
    std::array<pollfd, 2> waits{pollfd{socket.fd(), POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    int rc = ::poll(waits.data(), waits.size(), -1);
    if (rc < 0 && errno != EINTR) break;
    if (stopping_ || waits[1].revents) break;
    if (!(waits[0].revents & POLLIN)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: let connections end before taking more.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    int port = 0;
    std::string address = numeric_host(addr, len, port);
    if (!admit(address)) {
      // One record every ten seconds at most: a flood must not flood the log.
      if (auto now = Clock::now(); now - last_refusal_logged_ > std::chrono::seconds(10)) {
        last_refusal_logged_ = now;
        log::warn(connections_log_target, "refusing connections over the cap", {{"address", address}});
      }
      refuse_connection(fd, "too many connections");
      continue;
    }
    try {
      std::thread([this, fd, address, port] { run_connection(fd, address, port); }).detach();
    } catch (const std::system_error&) {
      release(address);
      refuse_connection(fd, "too many connections");
    }
  }
  svr_sock_ = INVALID_SOCKET;
  {
    std::lock_guard lock(mutex_);
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return open_ == 0; });
  serving_ = false;
  ended_.notify_all();
}

void ConnectionServer::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  svr_sock_ = INVALID_SOCKET;
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }
}

bool ConnectionServer::admit(const std::string& address) {
  std::lock_guard lock(mutex_);
  std::size_t& from_address = per_address_[address];
  if (open_ >= limits_.max_connections || from_address >= limits_.max_connections_per_address) {
    if (from_address == 0) per_address_.erase(address);
    return false;
  }
  ++open_;
  ++from_address;
  return true;
}

void ConnectionServer::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (auto it = per_address_.find(address); it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  --open_;
  ended_.notify_all();
}

void ConnectionServer::run_connection(int fd, std::string address, int port) {
  int yes = 1;
  // A reply goes out in more than one write (head, then body); with Nagle's
  // algorithm the body waits for the client's delayed ACK, ~40 ms a request.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  connection_socket = fd;
  {
    Connection connection(fd, address, port, limits_, stopping_);
    const auto with_body_deadline = [&](httplib::Request& req) {
      std::uint64_t length = 0;
      if (req.has_header("Content-Length")) {
        const std::string text = req.get_header_value("Content-Length");
        std::from_chars(text.data(), text.data() + text.size(), length);
      }
      const auto transfer = std::chrono::seconds(length / std::max<std::uint64_t>(limits_.body_bytes_per_second, 1));
      connection.set_deadline(Clock::now() + limits_.body_deadline + transfer);
    };
    for (std::size_t served = 1; !stopping_; ++served) {
      if (!connection.wait_for_request()) break;
      connection.set_deadline(Clock::now() + limits_.header_deadline);
      const bool last = served >= limits_.max_requests_per_connection || stopping_;
      bool closed = false;
      bool ok = false;
      close_after_reply = false;
      try {
        ok = process_request(connection, last, closed, with_body_deadline);
      } catch (const std::exception& e) {
        log::error(connections_log_target, "request failed outside its handler", {{"error", std::string(e.what())}});
      }
      if (!ok || closed || last || close_after_reply || connection.expired()) break;
    }
  }
  connection_socket = -1;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  release(address);
}

}  // namespace velumi::rpc
