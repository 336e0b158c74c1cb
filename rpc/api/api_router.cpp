/*
 * Gathers the routes of the separate route modules into two lists and merges them into one router,
 * each list under its own group. The API description is built from the same two lists, so a route
 * added to one of them here is both served and looked up for its description.
 */
#include "rpc/api/api_router.h"

#include "rpc/operations/operations_routes.h"
#include "rpc/routes/codex_routes.h"
#include "rpc/routes/download_routes.h"
#include "rpc/routes/font_routes.h"
#include "rpc/routes/config_routes.h"
#include "rpc/routes/history_routes.h"
#include "rpc/routes/image_layer_routes.h"
#include "rpc/routes/llm_routes.h"
#include "rpc/routes/mask_routes.h"
#include "rpc/routes/meta_routes.h"
#include "rpc/routes/page_import_routes.h"
#include "rpc/routes/pipeline_routes.h"
#include "rpc/routes/project_routes.h"
#include "rpc/routes/reorder_routes.h"
#include "rpc/routes/snapshot_routes.h"

namespace velumi::rpc {
namespace {

// Takes the list by value, so a module's temporary result is moved through, not copied.
void append(std::vector<Route>& to, std::vector<Route> routes) {
  for (auto& route : routes) to.push_back(std::move(route));
}

}  // namespace

std::vector<Route> prebootstrap_routes(const std::shared_ptr<RpcState>& state, const ApiOptions& options) {
  std::vector<Route> routes;
  // Of the modules in either group, only this one takes options; callers that pass none get the
  // defaults.
  append(routes, events_routes(state, options.events));
  append(routes, operations_routes(state));
  append(routes, downloads_routes(state));
  return routes;
}

std::vector<Route> app_routes(const std::shared_ptr<RpcState>& state) {
  std::vector<Route> routes;
  append(routes, meta_routes(state));
  append(routes, history_routes(state));
  append(routes, pipeline_routes(state));
  append(routes, config_routes(state));
  append(routes, snapshot_routes(state));
  append(routes, page_import_routes(state));
  append(routes, image_layer_routes(state));
  append(routes, mask_routes(state));
  append(routes, projects_routes(state));
  append(routes, reorder_routes(state));
  append(routes, fonts_routes(state));
  append(routes, llm_routes(state));
  append(routes, codex_routes(state));
  return routes;
}

// The group chosen here decides whether the readiness guard covers a route. A handler that uses
// RpcState::app() belongs in the application group, since that call aborts the process before
// publication.
Router api_router(const std::shared_ptr<RpcState>& state, const ApiOptions& options) {
  Router router;
  router.merge(prebootstrap_routes(state, options), RouteGroup::prebootstrap);
  router.merge(app_routes(state), RouteGroup::application);
  return router;
}

}  // namespace velumi::rpc
