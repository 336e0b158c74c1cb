#pragma once
// The API under "/api/v1": the pre-bootstrap group (works from the first
// request) and the application group (behind the readiness guard, which
// the server applies to every route of that group).

#include <memory>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/events/event_stream.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

struct ApiOptions {
  EventStreamOptions events;
};

std::vector<Route> prebootstrap_routes(const std::shared_ptr<RpcState>& state, const ApiOptions& options = {});
std::vector<Route> app_routes(const std::shared_ptr<RpcState>& state);
Router api_router(const std::shared_ptr<RpcState>& state, const ApiOptions& options = {});

}  // namespace velumi::rpc
