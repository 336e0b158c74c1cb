/*
 * Assembles an OpenAPI document from routes and renders it as JSON. Each route's operation id is
 * looked up with describe_operation: a hit is stored under its path and lower-cased method and its
 * component schemas are pooled, a miss is reported by id. The two route groups are described
 * separately and then merged. Rendering walks the nested maps in key order, while parameters and
 * responses follow the order in which they were declared.
 */
#include "rpc/api/api_description.h"

#include <functional>

#include "rpc/api/api_router.h"

namespace velumi::rpc {
namespace {

// Without a schema the media type maps to an empty object, as for an image/png body.
json::Value content_json(const ApiContent& content) {
  json::Object media;
  if (content.schema) media.push_back({"schema", content.schema->to_json()});
  return json::Value::from_members({{content.media_type, json::Value::from_members(std::move(media))}});
}

}  // namespace

json::Value ApiOperation::to_json() const {
  json::Object out;
  out.push_back({"operationId", operation_id});
  if (summary) out.push_back({"summary", *summary});
  if (description) out.push_back({"description", *description});
  if (!parameters.empty()) {
    json::Array params;
    for (const ApiParameter& p : parameters) {
      json::Object param;
      param.push_back({"name", p.name});
      param.push_back({"in", p.in});
      if (p.description) param.push_back({"description", *p.description});
      param.push_back({"required", p.required});
      param.push_back({"schema", p.schema.to_json()});
      params.push_back(json::Value::from_members(std::move(param)));
    }
    out.push_back({"parameters", json::Value(std::move(params))});
  }
  if (request_body) {
    json::Object body;
    body.push_back({"content", content_json(request_body->content)});
    // Written only when true, because OpenAPI takes an absent member as false.
    if (request_body->required) body.push_back({"required", true});
    out.push_back({"requestBody", json::Value::from_members(std::move(body))});
  }
  json::Object by_status;
  for (const ApiResponse& r : responses) {
    json::Object response;
    response.push_back({"description", r.description});
    if (r.content) response.push_back({"content", content_json(*r.content)});
    by_status.push_back({r.status, json::Value::from_members(std::move(response))});
  }
  out.push_back({"responses", json::Value::from_members(std::move(by_status))});
  return json::Value::from_members(std::move(out));
}

std::optional<std::string> ApiDescription::add(const Route& route) {
  auto described = describe_operation(route.operation_id);
  // Returns before anything is stored, so an unknown route leaves the description as it was.
  if (!described) return route.operation_id;
  std::string method;
  for (char c : route.method) method += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // A second route with the same path and method replaces the first one's operation.
  paths_[route.path][method] = std::move(described->operation);
  components_.put_all(std::move(described->components));
  return std::nullopt;
}

// Where both sides hold the same path and method, the operation of `other` wins.
void ApiDescription::merge(const ApiDescription& other) {
  for (const auto& [path, methods] : other.paths_)
    for (const auto& [method, operation] : methods) paths_[path][method] = operation;
  components_.merge(other.components_);
}

// The method must already be lower case: an operation stored as "get" is not found by "GET". The
// pointer refers into the map, so it lives no longer than this description.
const ApiOperation* ApiDescription::find(std::string_view path, std::string_view method) const {
  auto p = paths_.find(path);
  if (p == paths_.end()) return nullptr;
  for (const auto& [m, operation] : p->second)
    if (m == method) return &operation;
  return nullptr;
}

std::size_t ApiDescription::operation_count() const {
  std::size_t n = 0;
  for (const auto& [path, methods] : paths_) n += methods.size();
  return n;
}

json::Value ApiDescription::to_json() const {
  json::Object paths;
  for (const auto& [path, methods] : paths_) {
    json::Object item;
    for (const auto& [method, operation] : methods) item.push_back({method, operation.to_json()});
    paths.push_back({path, json::Value::from_members(std::move(item))});
  }
  return json::Value::from_members({
      {"openapi", "3.1.0"},
      // The information block carries nothing of its own.
      {"info", json::Value::from_members({{"title", ""}, {"version", ""}})},
      {"paths", json::Value::from_members(std::move(paths))},
      {"components", json::Value::from_members({{"schemas", components_.to_json()}})},
  });
}

ApiDescription describe_routes(const std::vector<Route>& routes, std::vector<std::string>* missing) {
  ApiDescription description;
  // A miss does not stop the loop, so `missing` collects every unknown id of the group, in route
  // order.
  for (const Route& route : routes)
    if (auto id = description.add(route); id && missing) missing->push_back(*id);
  return description;
}

ApiDescription api_description(const std::shared_ptr<RpcState>& state, std::vector<std::string>* missing) {
  ApiDescription description = describe_routes(prebootstrap_routes(state), missing);
  // Both calls append to the same `missing`, pre-bootstrap ids first.
  description.merge(describe_routes(app_routes(state), missing));
  return description;
}

}  // namespace velumi::rpc
