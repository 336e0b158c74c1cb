#pragma once
// An outside service that drips its answers, for the tests of routes that
// wait on one: it counts the requests that arrived and those whose client
// went away before the answer was done. Held by shared handle, so that a
// handler still dripping when a test ends has its counts to write to.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/server/http_server.h"
#include "rpc/tests/server_test_support.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::rpc::testing {

struct ServiceCalls {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t arrived = 0;
  std::size_t abandoned = 0;

  void note(std::size_t ServiceCalls::*counter) {
    std::lock_guard lock(mutex);
    ++(this->*counter);
    changed.notify_all();
  }
  // Waits (a minute at most, so a hung route cannot hang the suite) until
  // `counter` reaches `count`.
  bool wait(std::size_t ServiceCalls::*counter, std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return this->*counter >= count; });
  }
};

// An answer of `content_type` dripped a byte every 20 ms, far longer than
// anyone waits.
inline velumi::testing::FakeHandler dripping(std::shared_ptr<ServiceCalls> calls,
                                             std::string content_type = "application/json") {
  return [calls, content_type](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    calls->note(&ServiceCalls::arrived);
    r.send_head(200, {{"Content-Type", content_type}, {"Content-Length", "100000"}});
    r.drip(std::string(100'000, ' '), std::chrono::milliseconds(20));
    if (r.closed()) calls->note(&ServiceCalls::abandoned);
  };
}

// Sends `request` to the server at `port` from `count` clients of their own,
// waits until the service has all of them, and has every client hang up.
inline bool send_and_hang_up(std::uint16_t port, std::string_view request, ServiceCalls& calls, std::size_t count) {
  std::vector<RawConnection> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.emplace_back(port);
    clients.back().send(request);
  }
  return calls.wait(&ServiceCalls::arrived, count);
}

// Waits (a minute at most) until the server holds no connection.
inline bool wait_no_connections(const HttpServer& server) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return server.open_connections() == 0;
}

}  // namespace velumi::rpc::testing
