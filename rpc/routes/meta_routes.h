#pragma once
// GET "/meta" (the program's version, `mlDevice` "auto") and GET "/engines"
// (the engine catalogue by pipeline stage). Both sit behind the readiness
// guard.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::vector<Route> meta_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
