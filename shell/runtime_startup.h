#pragma once
// Where start-up hands over to the runtime manager (runtime packages, model
// downloads): building it from the configuration, forwarding its download
// progress to the server, and preparing the runtime packages.

#include <memory>

#include "app/config/app_config.h"
#include "base/error/error.h"
#include "rpc/bootstrap/rpc_state.h"
#include "runtime/runtime_manager.h"

namespace velumi::shell {

// From the configuration's data path and [http] values (time-outs of 0
// become 1 s) and the `--cpu` switch.
Result<std::shared_ptr<runtime::RuntimeManager>> build_runtime(const app::config::AppConfig& config, bool cpu_only);

// Right after the server state is made, before the socket is bound: starts
// the task that republishes every download-progress record of the runtime
// manager on the event bus and keeps the download registry current.
void spawn_runtime_progress_forwarder(rpc::RpcState& state);

// First step of bootstrapping, while the server already answers: creates
// the runtime, staging and model directories and installs the runtime
// packages flagged for installation at start. A package that fails is
// logged and shown as a failed download; start-up goes on without it.
Result<void> prepare_runtime(rpc::RpcState& state);

// `--download`: builds the runtime manager, prepares it and ends; any
// package that fails makes the run fail.
Result<void> download_runtime_packages(bool cpu_only);

}  // namespace velumi::shell
