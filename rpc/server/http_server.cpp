#include "rpc/server/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>

#include "base/log/log.h"
#include "rpc/server/api_error.h"
#include "rpc/server/byte_range.h"
#include "rpc/server/connection_server.h"
#include "rpc/server/request_origin.h"

namespace velumi::rpc {
namespace {

constexpr std::string_view kHttpServerLog = "velumi_rpc::server";

std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The path as sent: the router splits it and decodes each parameter once
// (the server's own `path` is decoded already).
std::string_view raw_path(const httplib::Request& req) {
  return target_path(req.target.empty() ? std::string_view(req.path) : std::string_view(req.target));
}

// A length too large to read counts as the largest.
std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Serves the one range of a whole reply that the request asks for (see
// byte_range.h); the library's own range handling is off.
void answer_range(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" || !req.has_header("Range") || (res.status != -1 && res.status != 200) ||
      res.body.empty())
    return;
  const auto range = byte_range_of(req.get_header_value("Range"), res.body.size());
  if (range.kind == ByteRange::whole) return;
  const std::string size = std::to_string(res.body.size());
  if (range.kind == ByteRange::unsatisfiable) {
    res.status = 416;
    res.body.clear();
    res.headers.erase("Content-Type");
    res.set_header("Content-Range", "bytes */" + size);
    return;
  }
  res.status = 206;
  res.set_header("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                      std::to_string(range.offset + range.length - 1) + "/" + size);
  res.body = res.body.substr(range.offset, range.length);
}

// httplib parses a multipart/form-data body itself when the request says so,
// through per-part callbacks this server does not give it; every route reads
// the raw bytes instead, so the type is hidden while the body is read.
class RawBodyReading {
 public:
  explicit RawBodyReading(const httplib::Request& req) : req_(const_cast<httplib::Request&>(req)) {
    auto it = req_.headers.find("Content-Type");
    if (it == req_.headers.end() || !req_.is_multipart_form_data()) return;
    saved_ = it->second;
    it->second = "application/octet-stream";
  }
  ~RawBodyReading() {
    if (!saved_) return;
    if (auto it = req_.headers.find("Content-Type"); it != req_.headers.end()) it->second = std::move(*saved_);
  }
  RawBodyReading(const RawBodyReading&) = delete;
  RawBodyReading& operator=(const RawBodyReading&) = delete;

 private:
  httplib::Request& req_;
  std::optional<std::string> saved_;
};

// Reads a whole body under `limit`; a chunked body has no declared length,
// so the limit holds chunk by chunk. A body of a route that takes large
// ones claims its declared length from the large bodies' budget at once;
// any other body claims from the small bodies' budget as it grows (a
// trickle holds only what it sent). Either must come at the rate set for
// bodies held in memory, so that no trickle holds a claim for long.
std::expected<wire::BodyBuffer::Taken, wire::BodyRejection> buffer_body(const httplib::Request& req,
                                                                        const httplib::ContentReader& reader,
                                                                        const BodyLimit& limit) {
  ConnectionServer::hold_body_to_rate(limit.rate);
  wire::BodyBuffer buffer(limit.bytes, limit.budget, limit.large ? declared_length(req) : std::nullopt);
  std::optional<wire::BodyRejection> rejection;
  RawBodyReading raw(req);
  bool complete = reader([&](const char* data, std::size_t size) {
    rejection = buffer.append(std::string_view(data, size));
    return !rejection;
  });
  if (!rejection && !complete) rejection = wire::body_unreadable("the request body ended early");
  if (rejection) return std::unexpected(wire::logged(*rejection));
  return std::move(buffer).take();
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::bind(ServerOptions options, std::shared_ptr<RpcState> state,
                                                     Router router, std::shared_ptr<const UiAssetSource> assets) {
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->options_ = std::move(options);
  server->state_ = std::move(state);
  server->router_ = std::move(router);
  server->assets_ = assets ? std::move(assets) : std::make_shared<PlaceholderUi>();
  server->http_ = std::make_unique<ConnectionServer>(server->options_.limits);
  server->body_budget_ = BodyBudget::create(server->options_.body_budget);
  server->small_body_budget_ = BodyBudget::create(server->options_.small_body_budget);
  server->state_->streams()->set_limit(stream_limit(server->options_.limits));
  server->install_handlers();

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

void HttpServer::run() { http_->serve(std::move(socket_)); }

void HttpServer::start() {
  // The socket listens already: connections made from now on wait in its
  // backlog until the thread accepts them.
  thread_ = std::thread([this] { run(); });
}

void HttpServer::stop() {
  if (http_) http_->stop();
}

std::size_t HttpServer::open_connections() const { return http_->open_connections(); }

BodyLimit HttpServer::body_limit(std::size_t route_limit) const {
  const std::size_t bytes = std::min(route_limit, options_.body_limit);
  const bool large = bytes > small_body_limit;
  return BodyLimit{bytes, large, large ? body_budget_ : small_body_budget_, options_.limits.held_body_rate};
}

void HttpServer::mount(std::string path, MountedService service, std::size_t body_limit) {
  mounted_[std::move(path)] = Mounted{std::move(service), std::min(body_limit, options_.body_limit)};
}

void HttpServer::install_handlers() {
  auto& http = *http_;
  http.set_payload_max_length(options_.body_limit);

  // Runs before the server reads any body, so the guard's refusal costs
  // nothing however large the body is.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The request object is the server's own, mutable one; without an
    // Accept-Encoding the server compresses nothing.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // Mounted services check their requests themselves.
    if (mounted_.contains(raw_path(req))) return httplib::Server::HandlerResponse::Unhandled;
    if (!host_allowed(header(req, "Host"), options_.host)) {
      ApiError{403, "host not allowed"}.reply(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (refused_cross_origin(cross_origin_reach(raw_path(req)), req.method, header(req, "Origin"),
                             header(req, "Sec-Fetch-Site"), header(req, "Host"))) {
      ApiError{403, "cross-origin request refused"}.reply(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    auto match = router_.match(req.method, raw_path(req));
    if (match && match->route->group == RouteGroup::application && !state_->app_ready()) {
      app_bootstrapping().reply(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto without_reader = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res, nullptr);
    answer_range(req, res);
  };
  auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
  // Every path, also one whose decoded form holds a line break (which "."
  // does not match): the router decides, and refuses what it must.
  const std::string every_path = "[\\s\\S]*";
  http.Get(every_path, without_reader);
  http.Options(every_path, without_reader);
  http.Post(every_path, with_reader);
  http.Put(every_path, with_reader);
  http.Patch(every_path, with_reader);
  http.Delete(every_path, with_reader);

  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
    std::string what = "unknown exception";
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::error(kHttpServerLog, "request handler failed", {{"error", what}});
    ApiError{500, what}.reply(res);
  });
}

void HttpServer::dispatch(const httplib::Request& req, httplib::Response& res, const void* content_reader) {
  // The memory of a buffered body stays claimed until its request is done.
  BodyBudget::Claim body_claim;
  if (auto mounted = mounted_.find(raw_path(req)); mounted != mounted_.end()) {
    MountedBodyReader read_body = [&]() -> std::expected<std::string, wire::BodyRejection> {
      if (!content_reader) return req.body;
      const auto& reader = *static_cast<const httplib::ContentReader*>(content_reader);
      const BodyLimit limit = body_limit(mounted->second.body_limit);
      if (auto length = declared_length(req); length && *length > limit.bytes) {
        res.set_header("Connection", "close");
        return std::unexpected(wire::logged(wire::body_too_large()));
      }
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return std::string();
      auto body = buffer_body(req, reader, limit);
      if (!body) {
        res.set_header("Connection", "close");
        return std::unexpected(body.error());
      }
      body_claim = std::move(body->claim);
      return std::move(body->bytes);
    };
    mounted->second.service(req, res, read_body);
    return;
  }
  auto match = router_.match(req.method, raw_path(req));
  if (!match) {
    serve_embedded_asset(*assets_, req, res);
    return;
  }
  if (match->invalid_param) {
    reply_text(res, 400, invalid_param_text(*match->invalid_param));
    return;
  }
  RouteRequest in{req, std::move(match->params), {}, {}};
  // HTTP/1.1: a request without Content-Length or Transfer-Encoding has no
  // body (the library would read one up to the end of the connection).
  if (content_reader && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    if (match->route->streams_body) in.read_body = [](const BodyChunkSink&) { return std::optional<std::string>(); };
    match->route->handler(in, res);
    return;
  }
  if (content_reader) {
    const auto& reader = *static_cast<const httplib::ContentReader*>(content_reader);
    // Refused before a byte is read: a route takes no more than it can
    // ever need, and only the routes that take large bodies claim from the
    // large bodies' budget.
    const BodyLimit limit = body_limit(match->route->body_limit);
    if (auto length = declared_length(req); length && *length > limit.bytes) {
      auto rejection = wire::logged(wire::body_too_large());
      reply_text(res, rejection.status, rejection.text);
      res.set_header("Connection", "close");
      return;
    }
    if (match->route->streams_body) {
      bool ended = false;
      in.read_body = [&](const BodyChunkSink& sink) -> std::optional<std::string> {
        RawBodyReading raw(req);
        std::size_t total = 0;
        bool over_limit = false;
        bool stopped = false;
        bool complete = reader([&](const char* data, std::size_t size) {
          total += size;
          if (total > limit.bytes) {
            over_limit = true;
            return false;
          }
          stopped = !sink(std::string_view(data, size));
          return !stopped;
        });
        if (over_limit) return std::string("length limit exceeded");
        if (stopped) return std::nullopt;
        if (!complete) return std::string("the request body ended early");
        ended = true;
        return std::nullopt;
      };
      match->route->handler(in, res);
      if (!ended) res.set_header("Connection", "close");
      return;
    }
    auto body = buffer_body(req, reader, limit);
    if (!body) {
      reply_text(res, body.error().status, body.error().text);
      res.set_header("Connection", "close");
      return;
    }
    in.body = std::move(body->bytes);
    body_claim = std::move(body->claim);
  } else {
    in.body = req.body;
  }
  match->route->handler(in, res);
}

}  // namespace velumi::rpc
