#pragma once
// The forwarder of runtime download progress: subscribes once to the
// runtime manager's progress channel, keeps the latest record of each
// download identifier in the server's download registry (what GET
// "/downloads" and the event stream's snapshot show) and republishes every
// record as a "downloadProgress" event. It runs on a thread of its own
// until the channel closes (the last runtime handle is gone).

#include <memory>

#include "rpc/bootstrap/rpc_state.h"

namespace velumi::rpc {

// Does nothing when the state has no runtime manager.
void spawn_download_forwarder(const RpcState& state);

}  // namespace velumi::rpc
