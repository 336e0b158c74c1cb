#pragma once
// Where start-up hands over to the runtime manager (GPU runtimes, native
// libraries, model downloads). This build has no runtime manager yet, so
// both steps do nothing and start-up goes on without them; they mark the
// places in the start-up order where that work will run.

#include "base/error/error.h"
#include "rpc/bootstrap/rpc_state.h"

namespace velumi::shell {

// Right after the server state is made, before the socket is bound: will
// start the task that republishes every download-progress message of the
// runtime manager on the event bus and keeps the download registry current.
void spawn_runtime_progress_forwarder(rpc::RpcState& state);

// First step of bootstrapping, while the server already answers: will
// create the runtime, staging and model directories and install the
// runtime packages flagged for installation at start (this loads the local
// language-model libraries). Download mode runs the same preparation alone.
Result<void> prepare_runtime(rpc::RpcState& state);

}  // namespace velumi::shell
