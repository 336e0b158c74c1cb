#pragma once
// A real loopback server with the whole API and a published application,
// for the benchmarks that drive routes as a client would; aborts when it
// cannot start (a benchmark has no one to report to).
//
//   AppServer served;
//   httplib::Client client("127.0.0.1", served.server->port());

#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "rpc/api/api_router.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/http_server.h"

namespace velumi::bench {

struct AppServer {
  std::shared_ptr<rpc::RpcState> state = rpc::RpcState::create(nullptr);
  std::unique_ptr<rpc::HttpServer> server;

  AppServer() {
    auto app = app::App::create(app::config::AppConfig{}, nullptr, false, state->clone_bootstrap_handles(), "bench");
    if (!app || state->publish_app(*app)) std::abort();
    rpc::ServerOptions options;
    options.port = 0;
    auto bound = rpc::HttpServer::bind(options, state, rpc::api_router(state), nullptr);
    if (!bound) std::abort();
    server = std::move(*bound);
    server->start();
  }
  ~AppServer() {
    (void)state->app().close_project();
    server->stop();
  }
};

}  // namespace velumi::bench
