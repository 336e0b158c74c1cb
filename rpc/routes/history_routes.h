#pragma once
// POST "/history/apply", "/history/undo" and "/history/redo": edits of the
// open project's scene through its undo history. The work is `App::apply`,
// `App::undo` and `App::redo`, the same calls the agent tools make, so HTTP
// clients and agents share one history and one epoch. Every reply is
// {"epoch":n}, or {"epoch":null} for an undo or redo with nothing to do.
// The routes sit behind the readiness guard.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

// In the order apply, undo, redo.
std::vector<Route> history_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
