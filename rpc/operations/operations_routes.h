#pragma once
// GET "/operations" (every job summary of the job registry, running and
// finished alike) and DELETE "/operations/{id}" (sets the cancel flag of the
// registered job and drops the download-registry entry of the same id;
// 204 whether or not anything was found). Both belong to the pre-bootstrap
// group: they never touch the application object.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::vector<Route> operations_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
