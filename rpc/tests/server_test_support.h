#pragma once
// A real server on a loopback port the system picks, with a small body
// limit and short event-stream timings, for the server tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/tests/sync_test_support.h"
#include "app/tests/support/data_root_override.h"
#include "rpc/api/api_router.h"
#include "rpc/bootstrap/download_forwarder.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/http_server.h"
#include "runtime/runtime_manager.h"

namespace velumi::rpc::testing {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

using app::testing::DataRootOverride;

struct RunningServer {
  std::shared_ptr<RpcState> state;
  std::unique_ptr<HttpServer> server;

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(sync::testing::kPatience);
    return c;
  }
};

// A server with `options` (its port set to any free one); `extra` routes
// are added to the API's own (tests use them to reach the body reading and
// the guard); `before_start` mounts services.
inline RunningServer start_server_with(ServerOptions options, std::vector<Route> extra = {},
                                       const std::function<void(HttpServer&, std::shared_ptr<RpcState>)>& before_start = {}) {
  RunningServer running;
  running.state = RpcState::create(nullptr);
  ApiOptions api;
  api.events.keep_alive = std::chrono::milliseconds(300);
  api.events.poll = std::chrono::milliseconds(20);
  Router router = api_router(running.state, api);
  for (auto& route : extra) router.add(std::move(route));
  options.port = 0;
  auto server = HttpServer::bind(options, running.state, std::move(router), nullptr);
  if (!server) throw std::runtime_error(server.error().to_string());
  running.server = std::move(*server);
  if (before_start) before_start(*running.server, running.state);
  running.server->start();
  return running;
}

inline RunningServer start_server(std::vector<Route> extra = {}, std::size_t body_limit = 64,
                                  ConnectionLimits limits = {}, std::size_t max_streams = 64,
                                  const std::function<void(HttpServer&, std::shared_ptr<RpcState>)>& before_start = {}) {
  ServerOptions options;
  options.body_limit = body_limit;
  options.limits = limits;
  options.limits.max_streams = max_streams;
  return start_server_with(options, std::move(extra), before_start);
}

// A server whose state has a runtime manager on `data_root` (two ranges of
// a download in flight, short timeouts) and forwards download progress to
// the event bus, as start-up does.
inline RunningServer start_server_with_runtime(const std::filesystem::path& data_root,
                                               std::chrono::seconds read_timeout = std::chrono::seconds(5)) {
  auto runtime = runtime::build_runtime_manager(
      data_root, true, runtime::HttpSettings{std::chrono::seconds(2), read_timeout, 0},
      {.client = {}, .tuning = {.ranges_in_flight = 2, .hf_metadata_timeout = std::chrono::seconds(5)}});
  if (!runtime) throw std::runtime_error(runtime.error().to_string());
  RunningServer running;
  running.state = RpcState::create(*runtime);
  spawn_download_forwarder(*running.state);
  ServerOptions options;
  options.port = 0;
  auto server = HttpServer::bind(options, running.state, api_router(running.state, ApiOptions{}), nullptr);
  if (!server) throw std::runtime_error(server.error().to_string());
  running.server = std::move(*server);
  running.server->start();
  return running;
}

// The event stream as read from before `act` runs until `done` holds for
// what was read (two minutes at most, so a hung job cannot hang the suite).
inline std::string events_until(const RunningServer& running, const std::function<void()>& act,
                                const std::function<bool(const std::string&)>& done) {
  std::atomic<bool> subscribed{false};
  std::string stream;
  std::thread reader([&] {
    auto client = running.client();
    client.set_read_timeout(120, 0);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    client.Get("/api/v1/events", [&](const char* data, std::size_t size) {
      stream.append(data, size);
      if (stream.find(R"("event":"snapshot")") != std::string::npos) subscribed = true;
      return !done(stream) && std::chrono::steady_clock::now() < guard;
    });
    subscribed = true;
  });
  while (!subscribed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  act();
  reader.join();
  return stream;
}

// A raw client connection, from `source` (any address of 127/8) to the
// server's port on 127.0.0.1; with a receive buffer of `receive_buffer`
// bytes when it is not 0 (a client that reads nothing takes little).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const char* source = "127.0.0.1", int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawConnection& operator=(RawConnection&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False once the server has closed its end (or reset the connection).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Leaves as a client may: `close` sends its end and goes, `half_close`
  // sends its end and still reads, `reset` aborts the connection (RST).
  void close() { ::close(std::exchange(fd_, -1)); }
  void half_close() { ::shutdown(fd_, SHUT_WR); }
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }

  // The first bytes that arrive within `wait` (a minute by default: a reply
  // comes late on a loaded machine, and an ending connection ends the wait).
  std::string read_some(std::chrono::milliseconds wait = sync::testing::kPatience) {
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  // What has arrived already, without waiting.
  std::string read_available() {
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return {};
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  // Whether the server closes the connection within `wait`; what it sent
  // before is read and dropped.
  bool closed_within(std::chrono::milliseconds wait) {
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      if (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    }
  }

  // What arrives until it ends with `marker`, the server closes the
  // connection, or a minute passes without a byte.
  std::string read_until_end(std::string_view marker) {
    std::string got;
    for (std::string more = read_some(); !more.empty(); more = read_some()) {
      got += more;
      if (got.ends_with(marker)) break;
    }
    return got;
  }

  // What arrives until the server closes the connection or `wait` passes
  // without a byte.
  std::string read_until_closed(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return got;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// Sends `bytes` on each of the connections every `period`, a bounded number
// of times, until it goes: a body that comes, but slowly.
class Trickle {
 public:
  static constexpr int kRounds = 400;

  Trickle(std::vector<RawConnection*> connections, std::string bytes, std::chrono::milliseconds period)
      : thread_([this, connections = std::move(connections), bytes = std::move(bytes), period] {
          int round = 0;
          for (; round < kRounds && !stop_; ++round) {
            for (auto* connection : connections) connection->send(bytes);
            std::this_thread::sleep_for(period);
          }
          ran_out_ = round == kRounds;
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

  // Whether it sent all its rounds (so that a test can tell a cut that came
  // while it still sent from one that came only after it had ended).
  bool ran_out() const { return ran_out_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ran_out_{false};
  std::thread thread_;
};

// Sends `request` on a connection of its own and returns what arrives until
// `stop_at` has arrived, the server closes the connection, or `patience`
// passes without a byte.
inline std::string raw_exchange(std::uint16_t port, const std::string& request, std::string_view stop_at = {},
                                std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  RawConnection connection(port);
  connection.send(request);
  std::string reply;
  for (std::string got = connection.read_some(patience); !got.empty(); got = connection.read_some(patience)) {
    reply += got;
    if (!stop_at.empty() && reply.find(stop_at) != std::string::npos) break;
  }
  return reply;
}

// GET /meta on a connection of its own; the client gives up after
// `patience` without an answer. The callers ask whether the server answers
// at all (a server that lets slow clients hold every place never does), so
// the default is generous: a loaded machine may answer late.
inline int meta_status(std::uint16_t port, std::chrono::seconds patience = std::chrono::seconds(60)) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(patience);
  client.set_read_timeout(patience);
  client.set_write_timeout(patience);
  auto reply = client.Get("/api/v1/meta");
  return reply ? reply->status : -1;
}

// The event stream as read from before `act` runs until `last` shows in it.
inline std::string events_while(const RunningServer& running, const std::function<void()>& act,
                                const std::string& last) {
  return events_until(running, act, [&](const std::string& stream) { return stream.find(last) != std::string::npos; });
}

// A route that holds its request until the test opens the gate.
class HeldRequests {
 public:
  Route route(std::string method = "GET", std::string path = "/test/held") {
    return Route{std::move(method), std::move(path), "held",
                 [this](const RouteRequest&, HttpResponse& res) {
                   std::unique_lock lock(mutex_);
                   ++entered_;
                   changed_.notify_all();
                   changed_.wait(lock, [&] { return open_; });
                   res.status = 204;
                 },
                 RouteGroup::prebootstrap};
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // Waits (bounded) until `count` requests are held.
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  ~HeldRequests() { open(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// Publishes an application with the default settings, as a started
// program does once bootstrapping ends.
inline void publish_default_app(RpcState& state) {
  auto app = app::App::create(app::config::AppConfig{}, nullptr, false, state.clone_bootstrap_handles(), "0.0.0-test");
  ASSERT_TRUE(app) << app.error().to_string();
  ASSERT_EQ(state.publish_app(*app), nullptr);
}

}  // namespace velumi::rpc::testing
