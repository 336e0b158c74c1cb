#include "rpc/server/http_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>

#include "base/log/log.h"
#include "base/text/ascii.h"
#include "rpc/server/api_error.h"
#include "rpc/server/byte_range.h"
#include "rpc/server/connection_server.h"
#include "rpc/server/request_authority.h"
#include "rpc/server/request_origin.h"

namespace velumi::rpc {
namespace {

constexpr std::string_view kHttpServerLog = "velumi_rpc::server";

std::optional<std::string_view> header(const HttpRequest& req, const char* name) {
  auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The path as sent: the router splits it and decodes each parameter once
// (the server's own `path` is decoded already).
std::string_view raw_path(const HttpRequest& req) {
  return target_path(req.target.empty() ? std::string_view(req.path) : std::string_view(req.target));
}

// Serves the one range of a whole reply that the request asks for (see
// byte_range.h), from wherever the reply's bytes lie.
void answer_range(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "GET" || !req.has_header("Range") || (res.status != -1 && res.status != 200) || res.chunked)
    return;
  const std::uint64_t whole = res.content_size().value_or(0);
  if (whole == 0) return;
  const auto range = byte_range_of(req.get_header_value("Range"), whole);
  if (range.kind == ByteRange::whole) return;
  const std::string size = std::to_string(whole);
  if (range.kind == ByteRange::unsatisfiable) {
    res.status = 416;
    res.clear_content();
    res.headers.erase("Content-Type");
    res.set_header("Content-Range", "bytes */" + size);
    return;
  }
  res.status = 206;
  res.set_header("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                      std::to_string(range.offset + range.length - 1) + "/" + size);
  if (res.shared) {
    res.shared->data += range.offset;
    res.shared->size = range.length;
  } else if (res.file) {
    res.file->offset += range.offset;
    res.file->size = range.length;
  } else {
    res.body = res.body.substr(range.offset, range.length);
  }
}

// Reads a whole body under `limit`; a chunked body has no declared length,
// so the limit holds chunk by chunk. A body claims from its budget as it
// arrives, never past its declared length, and ahead of its bytes only as
// far as its pace (a trickle holds about what it sent). It must come at
// the rate set for bodies held in memory, so that no trickle holds a claim
// for long.
std::expected<wire::BodyBuffer::Taken, wire::BodyRejection> buffer_body(RequestBody& body, const BodyLimit& limit) {
  body.hold_to_rate(limit.rate);
  wire::BodyBuffer buffer(limit.bytes, limit.budget, body.declared_length());
  std::optional<wire::BodyRejection> rejection;
  const auto outcome = body.read(limit.bytes, [&](std::string_view bytes) {
    rejection = buffer.append(bytes);
    return !rejection;
  });
  if (!rejection && outcome == RequestBody::Outcome::over_limit) rejection = wire::body_too_large();
  if (!rejection && outcome != RequestBody::Outcome::complete) rejection = wire::body_unreadable(body.failure());
  if (rejection) return std::unexpected(wire::logged(*rejection));
  return std::move(buffer).take();
}

// HEAD is answered by the GET route of its path, without the body (the
// reply's writing leaves it out).
std::string_view route_method(const HttpRequest& req) {
  return req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
}

// Only these methods carry a body a route reads.
bool takes_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::bind(ServerOptions options, std::shared_ptr<RpcState> state,
                                                     Router router, std::shared_ptr<const UiAssetSource> assets) {
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->options_ = std::move(options);
  server->state_ = std::move(state);
  server->router_ = std::move(router);
  server->assets_ = assets ? std::move(assets) : std::make_shared<PlaceholderUi>();
  HttpServer* self = server.get();
  server->http_ = std::make_unique<ConnectionServer>(
      server->options_.limits,
      [self](const HttpRequest& req, HttpResponse& res, RequestBody& body) { self->handle(req, res, body); });
  server->body_budget_ = BodyBudget::create(server->options_.body_budget);
  server->small_body_budget_ = BodyBudget::create(server->options_.small_body_budget);
  server->state_->streams()->set_limit(stream_limit(server->options_.limits));

  const std::string& host = server->options_.host;
  if (auto port = server->options_.port) {
    server->socket_ = VELUMI_TRY_VALUE(listen_on(host, *port));
  } else {
    for (std::uint32_t port = server->options_.first_port;; ++port) {
      if (port > std::numeric_limits<std::uint16_t>::max())
        return fail("failed to bind `{}`: every port from {} up is in use", host, server->options_.first_port);
      int errnum = 0;
      auto bound = listen_on(host, static_cast<std::uint16_t>(port), &errnum);
      if (bound) {
        server->socket_ = std::move(*bound);
        break;
      }
      if (errnum != EADDRINUSE) return std::unexpected(bound.error());
    }
  }
  server->port_ = server->socket_.port();
  return server;
}

HttpServer::~HttpServer() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::run() {
  auto served = http_->serve(std::move(socket_));
  if (served) return;
  log::error(kHttpServerLog, "serving failed", {{"error", served.error().to_string()}});
  if (serving_failed_) serving_failed_(served.error());
}

void HttpServer::start() {
  // The socket listens already: connections made from now on wait in its
  // backlog until the thread accepts them.
  thread_ = std::thread([this] { run(); });
}

void HttpServer::stop() {
  if (http_) http_->stop();
}

std::size_t HttpServer::open_connections() const { return http_->open_connections(); }

std::size_t HttpServer::connections_waiting_on_client() const { return http_->waiting_on_client(); }

BodyLimit HttpServer::body_limit(std::size_t route_limit) const {
  const std::size_t bytes = std::min(route_limit, options_.body_limit);
  const bool large = bytes > small_body_limit;
  return BodyLimit{bytes, large ? body_budget_ : small_body_budget_, options_.limits.held_body_rate};
}

void HttpServer::mount(std::string path, MountedService service, std::size_t body_limit) {
  mounted_[std::move(path)] = Mounted{std::move(service), std::min(body_limit, options_.body_limit)};
}

void HttpServer::handle(const HttpRequest& req, HttpResponse& res, RequestBody& body) {
  // No request body is ever decompressed: the interface sends none so.
  if (body.present() && !text::ascii_iequals(req.get_header_value("Content-Encoding", "identity"), "identity"))
    return reply_text(res, 415, "request bodies with a Content-Encoding are not accepted");
  // Mounted services check their requests themselves.
  if (!mounted_.contains(raw_path(req))) {
    if (auto host = header(req, "Host"); host && !is_host_and_port(text::trim_http_whitespace(*host)))
      return ApiError{400, "invalid Host header"}.reply(res);
    if (!host_allowed(header(req, "Host"), options_.host)) return ApiError{403, "host not allowed"}.reply(res);
    if (refused_cross_origin(cross_origin_reach(raw_path(req)), req))
      return ApiError{403, "cross-origin request refused"}.reply(res);
    auto match = router_.match(route_method(req), raw_path(req));
    if (match && match->route->group == RouteGroup::application && !state_->app_ready())
      return app_bootstrapping().reply(res);
  }
  dispatch(req, res, body);
  answer_range(req, res);
}

void HttpServer::dispatch(const HttpRequest& req, HttpResponse& res, RequestBody& body) {
  // The memory of a buffered body stays claimed until its request is done.
  BodyBudget::Claim body_claim;
  const bool reads_body = takes_body(req.method);
  if (auto mounted = mounted_.find(raw_path(req)); mounted != mounted_.end()) {
    MountedBodyReader read_body = [&]() -> std::expected<std::string, wire::BodyRejection> {
      if (!reads_body || !body.present()) return std::string();
      const BodyLimit limit = body_limit(mounted->second.body_limit);
      if (auto length = body.declared_length(); length && *length > limit.bytes)
        return std::unexpected(wire::logged(wire::body_too_large()));
      auto read = buffer_body(body, limit);
      if (!read) return std::unexpected(read.error());
      body_claim = std::move(read->claim);
      return std::move(read->bytes);
    };
    mounted->second.service(req, res, read_body);
    return;
  }
  auto match = router_.match(route_method(req), raw_path(req));
  if (!match) {
    // A path the routes serve to other methods is the router's to refuse.
    if (auto allowed = router_.methods_at(raw_path(req)); !allowed.empty())
      return reply_method_not_allowed(res, allowed);
    serve_embedded_asset(*assets_, req, res);
    return;
  }
  if (match->invalid_param) {
    reply_text(res, 400, invalid_param_text(*match->invalid_param));
    return;
  }
  RouteRequest in{req, std::move(match->params), {}, {}};
  if (!reads_body || !body.present()) {
    if (match->route->streams_body) in.read_body = [](const BodyChunkSink&) { return std::optional<std::string>(); };
    match->route->handler(in, res);
    return;
  }
  // Refused before a byte is read: a route takes no more than it can ever
  // need, and only the routes that take large bodies claim from the large
  // bodies' budget.
  const BodyLimit limit = body_limit(match->route->body_limit);
  if (auto length = body.declared_length(); length && *length > limit.bytes) {
    auto rejection = wire::logged(wire::body_too_large());
    reply_text(res, rejection.status, rejection.text);
    return;
  }
  if (match->route->streams_body) {
    // A streamed body is held by its route as it arrives (the parts of an
    // upload): it claims from its budget as it comes, never past its
    // declared length and ahead only as far as its pace, and keeps the rate
    // of bodies held in memory.
    bool over_budget = false;
    in.read_body = [&](const BodyChunkSink& sink) -> std::optional<std::string> {
      body.hold_to_rate(limit.rate);
      body_claim = BodyBudget::Claim(limit.budget);
      BodyBudget::Pace pace;
      const std::size_t most = static_cast<std::size_t>(body.declared_length().value_or(limit.bytes));
      std::size_t arrived = 0;
      const auto claimed_sink = [&](std::string_view bytes) {
        arrived += bytes.size();
        pace.arrived(bytes.size());
        if (!body_claim.follow(arrived, most, pace, std::chrono::milliseconds{0})) {
          over_budget = true;
          return false;
        }
        return sink(bytes);
      };
      switch (body.read(limit.bytes, claimed_sink)) {
        case RequestBody::Outcome::complete:
          return std::nullopt;
        case RequestBody::Outcome::stopped:
          if (over_budget) return wire::body_over_budget().text;
          return std::nullopt;
        case RequestBody::Outcome::over_limit:
          return std::string("length limit exceeded");
        case RequestBody::Outcome::failed:
          break;
      }
      return body.failure();
    };
    match->route->handler(in, res);
    if (over_budget) {
      // The route answers a body it could not read with 400; the budget's
      // refusal is the server's.
      const auto rejection = wire::logged(wire::body_over_budget());
      res = HttpResponse{};
      reply_text(res, rejection.status, rejection.text);
    }
    return;
  }
  auto read = buffer_body(body, limit);
  if (!read) {
    reply_text(res, read.error().status, read.error().text);
    return;
  }
  in.body = std::move(read->bytes);
  body_claim = std::move(read->claim);
  match->route->handler(in, res);
  wire::free_body(in.body);
}

}  // namespace velumi::rpc
