#pragma once
// Start-up of the server modes: configuration loaded, server state made,
// socket bound (`--host`, default 127.0.0.1; `--port` one try, else 4000
// upward while the address is in use), server started, the application
// object built and published into the server state, then wait for Ctrl-C.
// A Ctrl-C before the application is published ends the process at once
// (shell/stop_signals.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/config/app_config.h"
#include "base/error/error.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/http_server.h"
#include "shell/command_line.h"

namespace velumi::shell {

// The address a headless user opens: always the loopback one.
std::string headless_line(std::uint16_t port);

// Binds and starts the server on the command line's host and port.
Result<std::unique_ptr<rpc::HttpServer>> start_server(const CommandLine& cli, std::shared_ptr<rpc::RpcState> state);

// What both server modes start with: configuration loaded, runtime
// manager built, server state made with its progress forwarder, the file
// association written, the server listening. The application object is not
// built yet (`bootstrap_app`).
struct ServingStart {
  app::config::AppConfig config;
  std::shared_ptr<rpc::RpcState> state;
  std::unique_ptr<rpc::HttpServer> server;
};
Result<ServingStart> start_serving(const CommandLine& cli);

// Prepares the runtime (`prepare_runtime`), builds the
// application object, arms the stop signals (`arm_stop_signals`) and
// publishes it; a second publication is refused with "app already
// initialized".
Result<void> bootstrap_app(app::config::AppConfig config, rpc::RpcState& state, bool force_cpu);

// Opens the project archive the file manager handed over, once the
// application is published: unpacked into the projects root and made the
// open project. A file that cannot be read or is no project is logged and
// start-up goes on with no project open.
Result<void> open_file_from_command_line(rpc::RpcState& state, const std::filesystem::path& data_dir,
                                         const std::filesystem::path& path);

// The whole headless run; returns after Ctrl-C.
Result<void> run_headless(const CommandLine& cli);

}  // namespace velumi::shell
