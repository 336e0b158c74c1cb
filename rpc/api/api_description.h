#pragma once
// The API's OpenAPI 3.1 description: one operation per route (operation id =
// the handler's name, parameters, request body, responses by status) and the
// component schemas of the records the operations name.
//
// Every route of the router has its operation in one table, looked up by the
// route's operation id; `describe_routes` assembles a route group's paths
// and components, and `api_description` the whole document. Nothing serves
// the document: the router does not need it, and the tests check it against
// the server's real replies.
//
//   json::Value document = api_description(state).to_json();

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/schema.h"
#include "base/json/value.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

struct RpcState;

struct ApiParameter {
  std::string name;
  std::string in;  // "path" or "query"
  bool required = false;
  std::optional<std::string> description;
  json::Schema schema;  // a reference or an inline schema
};

// One content entry: a media type and, for JSON, the schema of its record.
struct ApiContent {
  std::string media_type;
  std::optional<json::Schema> schema;
};

struct ApiRequestBody {
  ApiContent content;
  // Set for JSON bodies; raw and multipart bodies leave it unset.
  bool required = false;
};

struct ApiResponse {
  std::string status;  // "200", "204", ...
  std::string description;
  std::optional<ApiContent> content;
};

struct ApiOperation {
  std::string operation_id;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::vector<ApiParameter> parameters;
  std::optional<ApiRequestBody> request_body;
  std::vector<ApiResponse> responses;

  json::Value to_json() const;
};

// A route's operation and the components it registers (each record it takes
// or returns, followed by what that record's collector appends).
struct RouteDescription {
  ApiOperation operation;
  json::ComponentList components;
};

// The description of the route whose handler is `operation_id`, built afresh;
// none for an operation id the table does not know.
std::optional<RouteDescription> describe_operation(std::string_view operation_id);

class ApiDescription {
 public:
  // Adds the route's operation under its path and method, and its components
  // (a later component of a name replaces an earlier one). Fails with the
  // operation id when the table has no description of the route.
  std::optional<std::string> add(const Route& route);
  void merge(const ApiDescription& other);

  const ApiOperation* find(std::string_view path, std::string_view method) const;
  const json::Components& components() const { return components_; }
  std::size_t operation_count() const;

  // {"openapi":"3.1.0","info":{...},"paths":{...},"components":{"schemas":{...}}}
  json::Value to_json() const;

 private:
  // path -> lower-case method -> operation
  std::map<std::string, std::map<std::string, ApiOperation>, std::less<>> paths_;
  json::Components components_;
};

// The description of a route group; `missing` receives the operation ids of
// routes that have none.
ApiDescription describe_routes(const std::vector<Route>& routes, std::vector<std::string>* missing = nullptr);

// The whole API's description: the pre-bootstrap group merged with the
// application group, as `api_router` assembles the routes.
ApiDescription api_description(const std::shared_ptr<RpcState>& state, std::vector<std::string>* missing = nullptr);

}  // namespace velumi::rpc
