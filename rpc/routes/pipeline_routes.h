#pragma once
// POST "/pipelines": runs processing engines over the open project as a
// background job. The route refuses the plain errors (no project open, a step
// naming no registered engine), registers the job (cancel handle, running
// summary, jobStarted), spawns it on the application's pool and answers at
// once with {"operationId": "<uuid v4>"}. The job reports through the event
// bus only (jobProgress, jobWarning, jobFinished); DELETE
// "/operations/{id}" cancels it. Behind the readiness guard.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::vector<Route> pipeline_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
