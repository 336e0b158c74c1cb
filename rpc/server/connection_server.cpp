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
#include <cstring>
#include <thread>

#include "base/log/log.h"
#include "rpc/server/api_error.h"
#include "rpc/server/body_pace.h"
#include "rpc/server/client_socket.h"
#include "rpc/server/reply_writing.h"

namespace velumi::rpc {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view connections_log_target = "velumi_rpc::server";
// Bytes taken from the socket at a time.
constexpr std::size_t receive_slice = 16 << 10;

// The connection this thread serves (see `current_client_socket`).
thread_local int connection_socket = -1;

std::int64_t steady_ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

std::string numeric_host(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return host;
}

// A last reply, written without waiting; the connection is not read again.
void send_last_reply(int fd, const ApiError& error) {
  const std::string body = error.to_json();
  const std::string reply = "HTTP/1.1 " + std::to_string(error.status) + " " +
                            std::string(status_reason(error.status)) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            (error.status == 503 ? "\r\nRetry-After: 1" : "") + "\r\nConnection: close\r\n\r\n" +
                            body;
  (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

// A reply to a connection that is not served.
void refuse_connection(int fd, std::string_view message) {
  send_last_reply(fd, ApiError{503, std::string(message)});
  ::close(fd);
}

bool says_close(const HttpResponse& res) {
  auto it = res.headers.find("Connection");
  return it != res.headers.end() && it->second == "close";
}

}  // namespace

int current_client_socket() { return connection_socket; }

// One served connection as the server's table of places sees it.
struct ConnectionServer::Place {
  Place(int fd, std::string address) : fd(fd), address(std::move(address)) {}
  const int fd;
  const std::string address;
  WaitingOnClient waiting;
};

// One connection's requests, read one after the other, and the body of the
// one being answered.
class ConnectionServer::Connection final : public RequestBody {
 public:
  Connection(Place& place, const ConnectionLimits& limits, const std::atomic<bool>& stopping)
      : socket_(place.fd, place.waiting, limits, stopping), limits_(limits) {}

  ClientSocket& socket() { return socket_; }

  // Waits for the first byte of the next request; false when the client
  // stays idle for the keep-alive time, goes away, or the server stops.
  bool wait_for_request() {
    if (begin_ < in_.size()) return true;
    return socket_.wait_readable(Clock::now() + limits_.keep_alive);
  }

  enum class Head { read, refused, timed_out, ended };

  // Reads the next request's head under the header deadline.
  Head read_head() {
    in_.erase(0, begin_);
    begin_ = 0;
    reader_.emplace(RequestReaderLimits{limits_.max_header_line, limits_.max_head, limits_.max_chunk_line});
    body_read_ = false;
    const auto deadline = Clock::now() + limits_.header_deadline;
    for (;;) {
      if (begin_ < in_.size()) {
        const std::size_t used = reader_->put_head(std::string_view(in_).substr(begin_));
        if (reader_->failed()) return Head::refused;
        if (reader_->head_done()) {
          begin_ += used;
          return Head::read;
        }
      }
      if (!socket_.wait_readable(std::min(deadline, Clock::now() + limits_.io_timeout)))
        return Clock::now() >= deadline ? Head::timed_out : Head::ended;
      if (receive() <= 0) return Head::ended;
    }
  }

  RequestReader& reader() { return *reader_; }

  // Whether the request's body (if any) was read to the byte where it ends.
  // A chunked body ends its connection all the same: a client that sent
  // one may be framing it for a reader that ends it elsewhere.
  bool body_whole() const { return !reader_->has_body() || (reader_->body_done() && reader_->declared_length()); }

  bool present() const override { return reader_->has_body(); }
  std::optional<std::uint64_t> declared_length() const override { return reader_->declared_length(); }

  std::string failure() const override {
    if (reader_->failed()) return reader_->refusal()->message;
    if (body_late_) return "the request body did not arrive in time";
    return "the request body ended early";
  }

  void hold_to_rate(std::uint64_t bytes_per_second) override { body_rate_ = std::max(body_rate_, bytes_per_second); }
  // A new request's body keeps the minimum rate unless its route asks more.
  void reset_rate() { body_rate_ = limits_.min_body_rate; }

  Outcome read(std::uint64_t limit, const BodySink& sink) override {
    if (body_read_) return Outcome::failed;
    body_read_ = true;
    auto& reader = *reader_;
    if (!reader.has_body()) return Outcome::complete;
    if (auto length = reader.declared_length(); length && *length > limit) return Outcome::over_limit;
    // The client waits for this before it sends the body: only a body that
    // is read is asked for.
    if (reader.expects_continue() && !socket_.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return Outcome::failed;
    reader.set_body_limit(limit);
    begin_body();
    for (;;) {
      if (begin_ < in_.size()) {
        begin_ += reader.put_body(std::string_view(in_).substr(begin_), sink);
        pace_->arrived(body_waited_, reader.body_bytes());
      }
      if (reader.body_done()) return Outcome::complete;
      if (reader.stopped()) return Outcome::stopped;
      if (reader.failed()) return reader.refusal()->status == 413 ? Outcome::over_limit : Outcome::failed;
      if (!wait_for_body_bytes() || receive() <= 0) return Outcome::failed;
    }
  }

 private:
  // Takes what has arrived into the buffer; the bytes read, 0 at the end
  // of the stream, -1 on an error.
  ssize_t receive() {
    if (begin_ == in_.size()) {
      in_.clear();
      begin_ = 0;
    } else if (reader_ && reader_->head_done() && begin_ > 0) {
      // In a body the parser keeps no offsets: what it used can go.
      in_.erase(0, begin_);
      begin_ = 0;
    }
    const std::size_t old = in_.size();
    in_.resize(old + receive_slice);
    const ssize_t n = socket_.receive(in_.data() + old, receive_slice);
    in_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n;
  }

  void begin_body() {
    body_began_ = Clock::now();
    body_waited_ = Clock::duration::zero();
    body_late_ = false;
    pace_.emplace(limits_, body_rate_, reader_->declared_length());
  }

  // Waits for the next bytes of the body; false once it came too slowly
  // or is past its deadline (body_pace.h), or on a stop.
  bool wait_for_body_bytes() {
    const auto start = Clock::now();
    const auto left = pace_->wait_left(body_waited_, start - body_began_);
    if (left <= Clock::duration::zero()) {
      body_late_ = true;
      return false;
    }
    const auto until = start + left;
    const bool ready = socket_.wait_readable(until);
    const auto now = Clock::now();
    body_waited_ += now - start;
    body_late_ = !ready && now >= until;
    return ready;
  }

  ClientSocket socket_;
  const ConnectionLimits& limits_;
  std::optional<RequestReader> reader_;
  std::string in_;
  std::size_t begin_ = 0;
  bool body_read_ = false;
  std::uint64_t body_rate_ = 0;
  Clock::time_point body_began_{};
  Clock::duration body_waited_{};
  std::optional<BodyPace> pace_;
  bool body_late_ = false;  // the body's wait ran out (rate or deadline)
};

ConnectionServer::ConnectionServer(ConnectionLimits limits, RequestHandler handler)
    : limits_(limits), handler_(std::move(handler)) {}

ConnectionServer::~ConnectionServer() {
  stop();
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return open_ == 0 && !serving_; });
}

std::size_t ConnectionServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionServer::waiting_on_client() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(places_, [](const auto& place) { return place->waiting.since.load() != 0; }));
}

Result<void> ConnectionServer::serve(ListeningSocket socket) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return {};
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  serving_ = true;
  Result<void> outcome;
  while (!stopping_) {
    std::array<pollfd, 2> waits{pollfd{socket.fd(), POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    int rc = ::poll(waits.data(), waits.size(), -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      outcome = fail("failed to wait for connections: {}", std::strerror(errno));
      break;
    }
    if (stopping_ || waits[1].revents) break;
    if (waits[0].revents & (POLLERR | POLLNVAL)) {
      outcome = fail("failed to accept connections: the listening socket failed");
      break;
    }
    if (!(waits[0].revents & (POLLIN | POLLHUP))) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Out of descriptors: let connections end before taking more.
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      // The listening socket itself no longer works: serving ends.
      if (error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP || error == EFAULT) {
        outcome = fail("failed to accept connections: {}", std::strerror(error));
        break;
      }
      continue;  // a connection that went away before it was taken
    }
    std::string address = numeric_host(addr, len);
    std::shared_ptr<Place> place = admit(fd, address);
    if (!place) {
      log_rarely("refusing connections over the cap", address);
      refuse_connection(fd, "too many connections");
      continue;
    }
    try {
      std::thread([this, place] { run_connection(place); }).detach();
    } catch (const std::system_error&) {
      release(place);
      refuse_connection(fd, "too many connections");
    }
  }
  {
    std::lock_guard lock(mutex_);
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  // A failed serve lets its connections go as a stop does.
  if (!outcome) stopping_ = true;
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return open_ == 0; });
  serving_ = false;
  ended_.notify_all();
  return outcome;
}

void ConnectionServer::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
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
  // A reply whose client keeps the minimum rate gives its place only when
  // no connection waits on its client otherwise.
  auto longest = places_.end();
  for (const auto mark : {&WaitingOnClient::since, &WaitingOnClient::keeping_rate_since}) {
    std::int64_t since_longest = 0;
    for (auto it = places_.begin(); it != places_.end(); ++it) {
      const std::int64_t since = ((*it)->waiting.*mark).load();
      if (since == 0 || (address && (*it)->address != *address)) continue;
      if (longest == places_.end() || since < since_longest) {
        longest = it;
        since_longest = since;
      }
    }
    if (longest != places_.end()) break;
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

void ConnectionServer::run_connection(std::shared_ptr<Place> place) {
  const int fd = place->fd;
  int yes = 1;
  // A reply goes out in more than one write (head, then body); with Nagle's
  // algorithm the body waits for the client's delayed ACK, ~40 ms a request.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (limits_.send_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limits_.send_buffer, sizeof limits_.send_buffer);
  connection_socket = fd;
  {
    Connection connection(*place, limits_, stopping_);
    for (std::size_t served = 1; !stopping_; ++served) {
      if (!connection.wait_for_request()) break;
      const auto head = connection.read_head();
      if (head == Connection::Head::ended) break;
      if (head == Connection::Head::timed_out) {
        send_last_reply(fd, ApiError{408, "the request head did not arrive in time"});
        break;
      }
      if (head == Connection::Head::refused) {
        const auto& refusal = *connection.reader().refusal();
        send_last_reply(fd, ApiError{static_cast<std::uint16_t>(refusal.status), refusal.message});
        break;
      }
      connection.reset_rate();
      HttpRequest& req = connection.reader().request();
      req.remote_addr = place->address;
      HttpResponse res;
      try {
        handler_(req, res, connection);
      } catch (const std::exception& e) {
        log::error(connections_log_target, "request handler failed", {{"error", std::string(e.what())}});
        res = HttpResponse{};
        ApiError{500, e.what()}.reply(res);
      } catch (...) {
        // Whatever was thrown, the client is answered and the server goes on.
        log::error(connections_log_target, "request handler failed", {{"error", "unknown exception"}});
        res = HttpResponse{};
        ApiError{500, "unknown exception"}.reply(res);
      }
      const bool last = served >= limits_.max_requests_per_connection || stopping_;
      const bool close = last || connection.reader().wants_close() || says_close(res) ||
                         !connection.body_whole() || ends_by_closing(req, res);
      if (!write_reply(connection.socket(), req, res, close, stopping_) || close) break;
    }
    // What the client sent past the last request is never read as one.
    place->waiting.since = steady_ticks(Clock::now());
    connection.socket().drain_for_close();
  }
  connection_socket = -1;
  // The place leaves the table before the descriptor closes, so that no
  // newer connection's descriptor of the same number is ended for it.
  release(place);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace velumi::rpc
