#pragma once
// The local HTTP server: the API router under "/api/v1" with the readiness
// guard in front of the application routes, request bodies read under each
// route's limit (chunked ones included), a reply's single byte range served
// on request (byte_range.h), HEAD of every GET route answered as GET
// without the body, every other path to the user-interface fallback (which
// serves GET only), and no automatic response compression.
//
// Binding: with a port, exactly one attempt; without, ports from 4000 up
// while the failure is "address in use". A port another process listens on
// counts as in use (no SO_REUSEPORT, see listening_socket.h). Connections
// are served as connection_server.h says.
//
//   auto server = HttpServer::bind(options, state, api_router(state), assets);
//   if (!server) return server.error();
//   (*server)->start();  // or run() to block

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/body_budget.h"
#include "rpc/server/connection_limits.h"
#include "rpc/server/http_message.h"
#include "rpc/server/listening_socket.h"
#include "rpc/server/router.h"
#include "rpc/server/ui_assets.h"
#include "rpc/wire/body_reading.h"

namespace velumi::rpc {

class ConnectionServer;
class RequestBody;

// Reads a request's whole body under the server's limit; gives the
// plain-text refusal (413, 400, 503) when it cannot.
using MountedBodyReader = std::function<std::expected<std::string, wire::BodyRejection>()>;
// A service that answers every request to one exact path itself, outside the
// API's host, origin and readiness checks (the agent endpoint "/mcp").
using MountedService = std::function<void(const HttpRequest&, HttpResponse&, const MountedBodyReader& read_body)>;

struct ServerOptions {
  std::string host = "127.0.0.1";
  // One attempt at this port (0: any free port the system picks).
  std::optional<std::uint16_t> port;
  std::uint16_t first_port = 4000;
  // The most any route takes; each route takes at most its own limit
  // (`Route::body_limit`), and a longer declared body is refused at once.
  std::size_t body_limit = wire::request_body_limit;
  // What the buffered bodies of routes that take large ones (more than
  // `small_body_limit`) may take together (503 past it): room for one body
  // at the limit and half of another.
  std::size_t body_budget = wire::request_body_limit + wire::request_body_limit / 2;
  // What the buffered bodies of every other route may take together: they
  // never wait on the large ones.
  std::size_t small_body_budget = std::size_t{256} << 20;
  ConnectionLimits limits;
};

// What one request body may take: its length, the budget it claims its
// memory from, and the rate it must come at while held in memory.
struct BodyLimit {
  std::size_t bytes;
  std::shared_ptr<BodyBudget> budget;
  std::uint64_t rate;
};

class HttpServer {
 public:
  static Result<std::unique_ptr<HttpServer>> bind(ServerOptions options, std::shared_ptr<RpcState> state, Router router,
                                                  std::shared_ptr<const UiAssetSource> assets);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& host() const { return options_.host; }
  std::uint16_t port() const { return port_; }

  // Hands every request whose path is exactly `path` to `service`, whose
  // bodies are read under `body_limit` (and never over the server's own).
  // Call before serving starts.
  void mount(std::string path, MountedService service, std::size_t body_limit);

  // Called (on the serving thread) when serving fails other than by a
  // stop: the listening socket errs. Set before serving starts; without
  // it the failure is logged.
  void on_serving_failed(std::function<void(const Error&)> handler) { serving_failed_ = std::move(handler); }

  // Serves on this thread until stop().
  void run();
  // Serves on a thread of its own.
  void start();
  // Ends serving; open event streams end within their poll period.
  void stop();
  // Connections accepted and not yet ended.
  std::size_t open_connections() const;
  // Of those, the ones waiting on their client now (ConnectionServer).
  std::size_t connections_waiting_on_client() const;
  // Bytes that bodies of large-body routes hold of their budget now.
  std::size_t large_bodies_claimed() const { return body_budget_->claimed(); }
  // The same for the bodies of every other route.
  std::size_t small_bodies_claimed() const { return small_body_budget_->claimed(); }

 private:
  HttpServer() = default;
  // What a body of a route (or service) whose limit is `route_limit` may take.
  BodyLimit body_limit(std::size_t route_limit) const;
  // Answers one request: the checks in front of the routes, then the route.
  void handle(const HttpRequest& req, HttpResponse& res, RequestBody& body);
  void dispatch(const HttpRequest& req, HttpResponse& res, RequestBody& body);

  ServerOptions options_;
  std::shared_ptr<RpcState> state_;
  Router router_;
  std::shared_ptr<const UiAssetSource> assets_;
  struct Mounted {
    MountedService service;
    std::size_t body_limit;
  };
  std::map<std::string, Mounted, std::less<>> mounted_;
  std::shared_ptr<BodyBudget> body_budget_;
  std::shared_ptr<BodyBudget> small_body_budget_;
  std::unique_ptr<ConnectionServer> http_;
  ListeningSocket socket_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::function<void(const Error&)> serving_failed_;
};

}  // namespace velumi::rpc
