#include "shell/runtime_startup.h"

namespace velumi::shell {

void spawn_runtime_progress_forwarder(rpc::RpcState&) {}

Result<void> prepare_runtime(rpc::RpcState&) { return {}; }

}  // namespace velumi::shell
