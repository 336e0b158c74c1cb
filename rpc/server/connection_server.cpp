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
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "rpc/server/api_error.h"
#include "rpc/server/request_framing.h"

namespace velumi::rpc {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view connections_log_target = "velumi_rpc::server";
// Waits are cut into slices this long, so that a stopping server is noticed.
constexpr milliseconds stop_poll{200};

// Set when a reply is written that ends its connection (see
// `Connection::may_continue`): the library writes "Connection: close" but
// would keep reading the connection. Each connection has its own thread, and
// requests are routed on it.
thread_local bool close_after_reply = false;
// The connection this thread serves (see `current_client_socket`).
thread_local int connection_socket = -1;
// Why the request being routed is refused for its framing, if it is: found
// when its headers are in, answered before any handler runs.
thread_local std::optional<std::string> framing_refused;

std::int64_t steady_ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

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

// A last reply, written without waiting; the connection is not read again.
void send_last_reply(int fd, const ApiError& error, std::string_view reason) {
  const std::string body = error.to_json();
  const std::string reply = "HTTP/1.1 " + std::to_string(error.status) + " " + std::string(reason) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

// A reply to a connection that is not served.
void refuse_connection(int fd, std::string_view message) {
  send_last_reply(fd, ApiError{503, std::string(message)}, "Service Unavailable");
  ::close(fd);
}

// Closing a socket that still holds unread bytes resets the connection, and
// a reset can discard the last reply before the client reads it. So the
// sending side is closed first and what the client still sends is read and
// dropped (never parsed) until it closes its side, for a bounded time and
// amount.
void drain_for_close(int fd, const std::atomic<bool>& stopping) {
  constexpr auto linger = std::chrono::seconds(1);
  constexpr std::size_t most = 16 << 20;
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + linger;
  std::array<char, 16 << 10> scratch;
  for (std::size_t dropped = 0; dropped < most && wait_for_socket(fd, POLLIN, until, &stopping);) {
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

// The body's length as the head declares it: 0 without Content-Length or
// Transfer-Encoding, none for a chunked body (the library reads its end
// loosely, so it cannot be told from here), the largest value for a length
// too large to read.
std::optional<std::uint64_t> declared_body_length(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return std::nullopt;
  if (!req.has_header("Content-Length")) return 0;
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return length;
}

std::optional<std::string> framing_refusal_of(const httplib::Request& req) {
  std::vector<HeaderField> fields;
  fields.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) fields.push_back(HeaderField{name, value});
  return framing_refusal(fields);
}

}  // namespace

int current_client_socket() { return connection_socket; }

// One served connection as the server's table of places sees it.
struct ConnectionServer::Place {
  Place(int fd, std::string address) : fd(fd), address(std::move(address)) {}
  const int fd;
  const std::string address;
  // Since when the connection has been waiting for bytes from its client
  // (steady-clock ticks), 0 while it is not.
  std::atomic<std::int64_t> waiting_since{0};
};

// The library's view of one connection: reads go through a buffer (the
// request parser reads a byte at a time) and fail once the request being
// read has passed one of its bounds (deadline, head size, body rate).
class ConnectionServer::Connection final : public httplib::Stream {
 public:
  Connection(Place& place, int port, const ConnectionLimits& limits, const std::atomic<bool>& stopping)
      : place_(place), fd_(place.fd), port_(port), limits_(limits), stopping_(stopping) {}

  // A new request's head is read from now on, under the header deadline.
  void begin_request() {
    deadline_ = Clock::now() + limits_.header_deadline;
    in_head_ = true;
    in_request_line_ = true;
    head_bytes_ = 0;
    line_bytes_ = 0;
    routed_ = false;
    declared_body_.reset();
    body_bytes_ = 0;
    body_rate_ = limits_.min_body_rate;
  }

  // The head is in: the body (if any) is read from now on, under its
  // deadline and its minimum rate. `declared_length` is none when the
  // body's end cannot be told from the head.
  void begin_body(std::optional<std::uint64_t> declared_length) {
    const std::uint64_t length = declared_length.value_or(0);
    const auto transfer = std::chrono::seconds(length / std::max<std::uint64_t>(limits_.body_bytes_per_second, 1));
    deadline_ = Clock::now() + limits_.body_deadline + std::min<std::chrono::seconds>(transfer, std::chrono::hours(24));
    in_head_ = false;
    declared_body_ = declared_length;
    body_bytes_ = 0;
    body_waited_ = Clock::duration::zero();
  }

  // The server's own handlers answer the request (the library accepted its
  // head and did not refuse it itself).
  void begin_routing() { routed_ = true; }

  // The body from now on must come at `bytes_per_second` once the grace
  // time has passed (a body held in memory must not hold it for long).
  void hold_body_to_rate(std::uint64_t bytes_per_second) { body_rate_ = std::max(body_rate_, bytes_per_second); }

  // Whether the connection may carry another request after this one's
  // reply: only when the server's handlers answered it and its body was
  // read to the byte where it ends, so that no byte of it can be taken for
  // a request.
  bool may_continue() const {
    return routed_ && cut_ == Cut::none && declared_body_ && body_bytes_ == *declared_body_;
  }

  // A read was cut off by a bound: the connection is not to be reused.
  bool cut() const { return cut_ != Cut::none; }
  bool head_too_large() const { return cut_ == Cut::head_too_large || cut_ == Cut::request_line_too_long; }
  bool request_line_too_long() const { return cut_ == Cut::request_line_too_long; }

  // Waits for the first byte of the next request; false when the client
  // stays idle for the keep-alive time, goes away, or the server stops.
  bool wait_for_request() {
    if (begin_ < end_) return true;
    return wait_for_client(Clock::now() + limits_.keep_alive);
  }

  bool is_readable() const override {
    return begin_ < end_ || wait_for_client(read_until());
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
    if (cut()) return -1;
    ssize_t n;
    if (begin_ < end_) {
      n = static_cast<ssize_t>(std::min(size, end_ - begin_));
      std::memcpy(ptr, buffer_.data() + begin_, static_cast<std::size_t>(n));
      begin_ += static_cast<std::size_t>(n);
    } else {
      if (!wait_for_bytes()) return -1;
      if (size >= buffer_.size()) {
        // A large read goes straight to the caller.
        n = receive(ptr, size);
      } else {
        n = receive(buffer_.data(), buffer_.size());
        if (n <= 0) return n;
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return read(ptr, size);
      }
      if (n <= 0) return n;
    }
    return counted(ptr, static_cast<std::size_t>(n)) ? n : -1;
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    // The library answers a head cut off for its size with a 400 of its
    // own; the server sends the 431 instead once the library is done.
    if (head_too_large()) return static_cast<ssize_t>(size);
    if (!wait_for_socket(fd_, POLLOUT, Clock::now() + limits_.io_timeout, nullptr)) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = place_.address;
    port = port_;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = numeric_host(addr, len, port);
  }

  socket_t socket() const override { return fd_; }

 private:
  enum class Cut { none, deadline, head_too_large, request_line_too_long, body_too_slow };

  // A read waits at most the I/O time-out, and never past the deadline.
  Clock::time_point read_until() const { return std::min(Clock::now() + limits_.io_timeout, deadline_); }

  // Waits until `until` for bytes, marked as waiting on the client
  // meanwhile (a connection over the caps may take its place then).
  bool wait_for_client(Clock::time_point until) const {
    place_.waiting_since = steady_ticks(Clock::now());
    const bool ready = wait_for_socket(fd_, POLLIN, until, &stopping_);
    place_.waiting_since = 0;
    return ready;
  }

  // How long the server may have waited for the body so far: the grace
  // time, or longer while the bytes have come at the minimum rate.
  Clock::duration body_wait_allowed() const {
    const auto at_rate = std::chrono::milliseconds(body_bytes_ * 1000 / std::max<std::uint64_t>(body_rate_, 1));
    return std::max<Clock::duration>(limits_.body_rate_grace, at_rate);
  }

  // Waits for the next bytes of the request being read; false (the read
  // fails) on a deadline, a body that came too slowly, or a stop.
  bool wait_for_bytes() {
    auto until = read_until();
    const auto start = Clock::now();
    if (!in_head_) {
      const auto left = body_wait_allowed() - body_waited_;
      if (left <= Clock::duration::zero()) {
        cut_ = Cut::body_too_slow;
        return false;
      }
      until = std::min(until, start + left);
    }
    const bool ready = wait_for_client(until);
    const auto now = Clock::now();
    if (!in_head_) body_waited_ += now - start;
    if (ready) return true;
    if (now >= deadline_) cut_ = Cut::deadline;
    else if (!in_head_ && body_waited_ >= body_wait_allowed()) cut_ = Cut::body_too_slow;
    return false;
  }

  // Counts bytes handed to the library; false when they take the head
  // past its caps.
  bool counted(const char* data, std::size_t size) {
    if (!in_head_) {
      body_bytes_ += size;
      return true;
    }
    head_bytes_ += size;
    for (std::size_t i = 0; i < size; ++i) {
      if (line_bytes_ > limits_.max_header_line) break;
      if (data[i] != '\n') {
        ++line_bytes_;
        continue;
      }
      line_bytes_ = 0;
      in_request_line_ = false;
    }
    if (line_bytes_ <= limits_.max_header_line && head_bytes_ <= limits_.max_head) return true;
    cut_ = line_bytes_ > limits_.max_header_line && in_request_line_ ? Cut::request_line_too_long : Cut::head_too_large;
    return false;
  }

  ssize_t receive(char* into, std::size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  Place& place_;
  int fd_;
  int port_;
  const ConnectionLimits& limits_;
  const std::atomic<bool>& stopping_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Cut cut_ = Cut::none;
  bool in_head_ = true;
  bool in_request_line_ = true;
  bool routed_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t line_bytes_ = 0;
  std::optional<std::uint64_t> declared_body_;
  std::uint64_t body_bytes_ = 0;
  std::uint64_t body_rate_ = 0;
  Clock::duration body_waited_{};
  std::array<char, 4096> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

thread_local ConnectionServer::Connection* ConnectionServer::reading_ = nullptr;

ConnectionServer::ConnectionServer(ConnectionLimits limits) : limits_(limits) {
  // A line the library would refuse itself (its 414 and 400 keep the
  // connection) is cut off here first, and answered here.
  limits_.max_header_line = std::min<std::size_t>(
      limits_.max_header_line, std::min(CPPHTTPLIB_HEADER_MAX_LENGTH, CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) - 1);
  // Only for the Keep-Alive header of replies, which should say what holds.
  set_keep_alive_max_count(limits_.max_requests_per_connection);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive).count());
  httplib::Server::set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (reading_) reading_->begin_routing();
    if (framing_refused) {
      ApiError{400, *framing_refused}.reply(res);
      return HandlerResponse::Handled;
    }
    return pre_routing_ ? pre_routing_(req, res) : HandlerResponse::Unhandled;
  });
  // Runs for every reply the library writes, its own refusals included.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    close_after_reply =
        res.get_header_value("Connection") == "close" || !reading_ || !reading_->may_continue();
    if (close_after_reply) {
      // One header: the library and a handler may each have set it.
      res.headers.erase("Connection");
      res.headers.erase("Keep-Alive");
      res.set_header("Connection", "close");
    }
  });
}

void ConnectionServer::hold_body_to_rate(std::uint64_t bytes_per_second) {
  if (reading_) reading_->hold_body_to_rate(bytes_per_second);
}

ConnectionServer::~ConnectionServer() {
  stop();
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return open_ == 0 && !serving_; });
}

ConnectionServer& ConnectionServer::set_pre_routing_handler(HandlerWithResponse handler) {
  pre_routing_ = std::move(handler);
  return *this;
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
    std::shared_ptr<Place> place = admit(fd, address);
    if (!place) {
      log_rarely("refusing connections over the cap", address);
      refuse_connection(fd, "too many connections");
      continue;
    }
    try {
      std::thread([this, place, port] { run_connection(place, port); }).detach();
    } catch (const std::system_error&) {
      release(place);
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

void ConnectionServer::log_rarely(std::string_view message, const std::string& address) {
  // One record every ten seconds at most: a flood must not flood the log.
  std::lock_guard lock(mutex_);
  if (auto now = Clock::now(); now - last_logged_ > std::chrono::seconds(10)) {
    last_logged_ = now;
    log::warn(connections_log_target, message, {{"address", address}});
  }
}

std::shared_ptr<ConnectionServer::Place> ConnectionServer::admit(int fd, const std::string& address) {
  bool made_room = false;
  std::shared_ptr<Place> place;
  {
    std::lock_guard lock(mutex_);
    auto from_address = per_address_.find(address);
    if (from_address != per_address_.end() && from_address->second >= limits_.max_connections_per_address) {
      if (!make_room_locked(&address)) return nullptr;
      made_room = true;
    } else if (open_ >= limits_.max_connections) {
      if (!make_room_locked(nullptr)) return nullptr;
      made_room = true;
    }
    place = std::make_shared<Place>(fd, address);
    places_.push_back(place);
    ++open_;
    ++per_address_[address];
  }
  if (made_room) log_rarely("ending the connection that waited longest on its client for a new one", address);
  return place;
}

bool ConnectionServer::make_room_locked(const std::string* address) {
  auto longest = places_.end();
  std::int64_t since_longest = 0;
  for (auto it = places_.begin(); it != places_.end(); ++it) {
    const std::int64_t since = (*it)->waiting_since;
    if (since == 0 || (address && (*it)->address != *address)) continue;
    if (longest == places_.end() || since < since_longest) {
      longest = it;
      since_longest = since;
    }
  }
  if (longest == places_.end()) return false;
  // Its thread wakes to an ended stream and lets the connection go; the
  // place is free from now on. The descriptor is still open: a place leaves
  // the table before its connection closes it.
  ::shutdown((*longest)->fd, SHUT_RDWR);
  forget_locked(longest);
  return true;
}

void ConnectionServer::forget_locked(std::list<std::shared_ptr<Place>>::iterator it) {
  if (auto from = per_address_.find((*it)->address); from != per_address_.end() && --from->second == 0)
    per_address_.erase(from);
  places_.erase(it);
  --open_;
  ended_.notify_all();
}

void ConnectionServer::release(const std::shared_ptr<Place>& place) {
  std::lock_guard lock(mutex_);
  // A place taken for a newer connection was forgotten then.
  if (auto it = std::find(places_.begin(), places_.end(), place); it != places_.end()) forget_locked(it);
}

void ConnectionServer::run_connection(std::shared_ptr<Place> place, int port) {
  const int fd = place->fd;
  int yes = 1;
  // A reply goes out in more than one write (head, then body); with Nagle's
  // algorithm the body waits for the client's delayed ACK, ~40 ms a request.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  connection_socket = fd;
  {
    Connection connection(*place, port, limits_, stopping_);
    reading_ = &connection;
    const auto with_head_read = [&](httplib::Request& req) {
      // The library would build a multipart reply of every range asked
      // for, whole in memory; the server serves ranges itself.
      req.ranges.clear();
      framing_refused = framing_refusal_of(req);
      connection.begin_body(framing_refused ? std::nullopt : declared_body_length(req));
    };
    for (std::size_t served = 1; !stopping_; ++served) {
      if (!connection.wait_for_request()) break;
      connection.begin_request();
      const bool last = served >= limits_.max_requests_per_connection || stopping_;
      bool closed = false;
      bool ok = false;
      // Stays set when no reply goes through the library's writing.
      close_after_reply = true;
      framing_refused.reset();
      try {
        ok = process_request(connection, last, closed, with_head_read);
      } catch (const std::exception& e) {
        log::error(connections_log_target, "request failed outside its handler", {{"error", std::string(e.what())}});
      }
      if (connection.request_line_too_long()) {
        send_last_reply(fd, ApiError{414, "request target too long"}, "URI Too Long");
        break;
      }
      if (connection.head_too_large()) {
        send_last_reply(fd, ApiError{431, "request header fields too large"}, "Request Header Fields Too Large");
        break;
      }
      if (!ok || closed || last || close_after_reply || !connection.may_continue()) break;
    }
    reading_ = nullptr;
    // What the client sent past the last request is never read as one.
    place->waiting_since = steady_ticks(Clock::now());
    drain_for_close(fd, stopping_);
  }
  connection_socket = -1;
  framing_refused.reset();
  // The place leaves the table before the descriptor closes, so that no
  // newer connection's descriptor of the same number is ended for it.
  release(place);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace velumi::rpc
