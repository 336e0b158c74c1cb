#pragma once
// The API's route table: routes registered with their method, a path
// relative to "/api/v1" (segments in braces are path parameters, as in
// "/operations/{id}"), the handler's name and the group they belong to.
// The pre-bootstrap group works from the first request; the application
// group sits behind the readiness guard.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace velumi::rpc {

inline constexpr std::string_view api_prefix = "/api/v1";

enum class RouteGroup { prebootstrap, application };

// What a handler receives: the request, its path parameters (raw, not
// percent-decoded) and the body, read under the API's limit.
struct RouteRequest {
  const httplib::Request& http;
  std::map<std::string, std::string, std::less<>> params;
  std::string body;
};

using RouteHandler = std::function<void(const RouteRequest&, httplib::Response&)>;

struct Route {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string path;    // relative to "/api/v1"
  std::string operation_id;
  RouteHandler handler;
  RouteGroup group = RouteGroup::application;
};

class Router {
 public:
  Router& add(Route route);
  // Appends every route of `other`, each in `group`.
  Router& merge(std::vector<Route> routes, RouteGroup group);

  struct Match {
    const Route* route;
    std::map<std::string, std::string, std::less<>> params;
  };
  // `path` is the full request path ("/api/v1/..."), without query.
  std::optional<Match> match(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The path part of a request target: everything before '?' or '#'.
std::string_view target_path(std::string_view target);

}  // namespace velumi::rpc
