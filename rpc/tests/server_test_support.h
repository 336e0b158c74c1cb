#pragma once
// A real server on a loopback port the system picks, with a small body
// limit and short event-stream timings, for the server tests.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/tests/support/data_root_override.h"
#include "rpc/api/api_router.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/http_server.h"

namespace velumi::rpc::testing {

using app::testing::DataRootOverride;

struct RunningServer {
  std::shared_ptr<RpcState> state;
  std::unique_ptr<HttpServer> server;

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(5, 0);
    return c;
  }
};

// `extra` routes are added to the API's own (tests use them to reach the
// body reading and the guard); `before_start` mounts services.
inline RunningServer start_server(std::vector<Route> extra = {}, std::size_t body_limit = 64,
                                  ConnectionLimits limits = {}, std::size_t max_event_streams = 64,
                                  const std::function<void(HttpServer&, std::shared_ptr<RpcState>)>& before_start = {}) {
  RunningServer running;
  running.state = RpcState::create(nullptr);
  ApiOptions api;
  api.events.keep_alive = std::chrono::milliseconds(300);
  api.events.poll = std::chrono::milliseconds(20);
  api.events.max_streams = max_event_streams;
  Router router = api_router(running.state, api);
  for (auto& route : extra) router.add(std::move(route));
  ServerOptions options;
  options.port = 0;
  options.body_limit = body_limit;
  options.limits = limits;
  auto server = HttpServer::bind(options, running.state, std::move(router), nullptr);
  if (!server) throw std::runtime_error(server.error().to_string());
  running.server = std::move(*server);
  if (before_start) before_start(*running.server, running.state);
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

// The event stream as read from before `act` runs until `last` shows in it.
inline std::string events_while(const RunningServer& running, const std::function<void()>& act,
                                const std::string& last) {
  return events_until(running, act, [&](const std::string& stream) { return stream.find(last) != std::string::npos; });
}

}  // namespace velumi::rpc::testing
