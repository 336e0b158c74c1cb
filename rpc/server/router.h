#pragma once
// The API's route table: routes registered with their method, a path
// relative to "/api/v1" (segments in braces are path parameters, as in
// "/operations/{id}"), the handler's name and the group they belong to.
// The pre-bootstrap group works from the first request; the application
// group sits behind the readiness guard.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/server/http_message.h"

namespace velumi::rpc {

inline constexpr std::string_view api_prefix = "/api/v1";

// The most a route takes as its body unless it says otherwise: JSON
// records and small uploads. Routes over it take large bodies (images,
// archives) and claim their memory from a budget of their own.
inline constexpr std::size_t small_body_limit = std::size_t{16} << 20;

enum class RouteGroup { prebootstrap, application };

// Takes the chunks of a streamed body in order; false stops the reading.
using BodyChunkSink = std::function<bool(std::string_view chunk)>;
// Feeds the raw body bytes (multipart ones too, unparsed) to `sink` under the
// API's limit. Gives the transport's failure text when the body could not be
// read to its end (connection lost, limit passed), none when it ended or the
// sink stopped it. Callable once.
using BodyStreamReader = std::function<std::optional<std::string>(const BodyChunkSink& sink)>;

// A path parameter the router refuses, and why.
struct InvalidParam {
  enum Reason { not_utf8, not_plain };
  std::string name;
  Reason reason;
};

// What a handler receives: the request, its path parameters (each
// percent-decoded exactly once, valid UTF-8) and the body, read under the
// API's limit. Routes that stream their body get `read_body` instead, and
// `body` stays empty.
struct RouteRequest {
  const HttpRequest& http;
  std::map<std::string, std::string, std::less<>> params;
  std::string body;
  BodyStreamReader read_body;

  // The request's Content-Type header, when it was sent.
  std::optional<std::string> content_type() const;
};

using RouteHandler = std::function<void(const RouteRequest&, HttpResponse&)>;

struct Route {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string path;    // relative to "/api/v1"
  std::string operation_id;
  RouteHandler handler;
  RouteGroup group = RouteGroup::application;
  // Uploads that are processed while they arrive (page import) read their
  // body themselves through `RouteRequest::read_body`.
  bool streams_body = false;
  // Path parameters are identifiers without control characters or path
  // separators; a route whose identifiers may hold a "/" or "\" (the
  // operation ids of downloads are file names in a repository) says so.
  bool separators_in_params = false;
  // The longest body the route can ever need: a longer declared one is
  // refused (413) before a byte of it is read. Capped by the server's own.
  std::size_t body_limit = small_body_limit;
};

class Router {
 public:
  Router& add(Route route);
  // Appends every route of `other`, each in `group`.
  Router& merge(std::vector<Route> routes, RouteGroup group);

  struct Match {
    const Route* route;
    // Percent-decoded once.
    std::map<std::string, std::string, std::less<>> params;
    // The first parameter whose decoded bytes are not UTF-8, or hold a
    // control character or (unless the route allows it) a path separator
    // (wire/identifier_text.h): the request is refused before the handler
    // runs.
    std::optional<InvalidParam> invalid_param{};
  };
  // `raw_path` is the full request path ("/api/v1/...") as sent, without
  // query and not yet percent-decoded: segments split on the slashes that
  // were sent, so an encoded "%2F" stays inside its parameter. Literal
  // segments compare with the raw text.
  std::optional<Match> match(std::string_view method, std::string_view raw_path) const;
  // The methods of the routes whose path `raw_path` is, whatever the
  // request's method, in the order registered, HEAD after GET (none when
  // no route's is).
  std::vector<std::string> methods_at(std::string_view raw_path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The path part of a request target: everything before '?' or '#'.
std::string_view target_path(std::string_view target);

// "%XX" becomes the byte; a "%" without two hex digits stays as it is, and
// "+" is kept (it means a blank only in queries).
std::string percent_decode(std::string_view text);

// The plain-text 400 body for a refused parameter.
std::string invalid_param_text(const InvalidParam& param);

}  // namespace velumi::rpc
