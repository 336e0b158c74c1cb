/*
 * Brings the program up in stages, with the server listening before the application exists.
 * start_serving makes the configuration, the shared RpcState and the running server; bootstrap_app
 * then builds the App from that state and publishes it there. run_headless chains the two, prints
 * the address, opens a project file if one was given and blocks until a stop signal. Start-up
 * errors travel back as Results, while a server that later stops serving ends the process.
 */
#include "shell/headless.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/fs/read_file.h"
#include "base/log/log.h"
#include "rpc/api/api_router.h"
#include "rpc/mcp/mcp_transport.h"
#include "rpc/server/request_origin.h"
#include "shell/crash/fatal_handler.h"
#include "shell/file_association.h"
#include "shell/runtime_startup.h"
#include "shell/stop_signals.h"
#include "shell/ui_bundle.h"
#include "shell/version.h"

namespace velumi::shell {
namespace {

constexpr std::string_view kHeadlessLog = "velumi::app";

}  // namespace

std::string headless_line(std::uint16_t port) {
  return fmt::format("headless: open http://127.0.0.1:{}/ in a browser", port);
}

Result<std::unique_ptr<rpc::HttpServer>> start_server(const CommandLine& cli, std::shared_ptr<rpc::RpcState> state) {
  rpc::ServerOptions options;
  if (cli.host) options.host = *cli.host;
  options.port = cli.port;
  if (!rpc::is_loopback_host(options.host)) {
    std::fprintf(stderr,
                 "warning: serving on `%s`: the API has no authentication; anyone who reaches this address "
                 "controls Velumi\n",
                 options.host.c_str());
  }
  auto router = rpc::api_router(state);
  auto server = VELUMI_TRY_VALUE(rpc::HttpServer::bind(options, state, std::move(router), ui_assets()));
  // The MCP service and the failure callback are both in place before start() below, so serving
  // never begins without them.
  rpc::mcp::mount_mcp_service(*server, state, kVersion);
  // In either mode a server that stops serving ends the process.
  server->on_serving_failed(
      [](const Error& error) { fatal_error(fmt::format("failed to start server: {}", error.to_string())); });
  log::info(kHeadlessLog, "starting server", {{"port", std::to_string(server->port())}});
  server->start();
  return server;
}

// Takes config by value because App::create consumes it. Any failure before the last step returns
// with nothing published.
Result<void> bootstrap_app(app::config::AppConfig config, rpc::RpcState& state, bool force_cpu) {
  VELUMI_TRY_CONTEXT(prepare_runtime(state), "failed to prepare runtime");
  app::AppSubsystems subsystems;
  subsystems.make_fonts = [] { return app::FontBook::create(); };
  auto app = VELUMI_TRY_VALUE(app::App::create(std::move(config), state.runtime(), force_cpu,
                                               state.clone_bootstrap_handles(), kVersion, std::move(subsystems)));
  // Has to come before publish_app, which moves the pointer away.
  app->spawn_llm_event_forwarder();
  // Armed just before the application routes answer, so a client that has
  // seen them answer can always stop the run cleanly.
  arm_stop_signals();
  // The result is inverted compared with a Result: a value here means the publication was refused,
  // and an empty one means success.
  if (auto refused = state.publish_app(std::move(app))) return fail("{}", refused.reason());
  return {};
}

Result<void> open_file_from_command_line(rpc::RpcState& state, const std::filesystem::path& data_dir,
                                         const std::filesystem::path& path) {
  // The lambda gives the early returns of the read and the import one place to land, so either
  // failure is logged and wrapped with the path below.
  auto opened = [&]() -> Result<void> {
    auto bytes = VELUMI_TRY_VALUE(read_file(path));
    // A view into bytes, not a copy, so bytes has to stay alive until the import returns.
    std::span<const std::uint8_t> archive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (auto imported = state.app().import_project(data_dir, archive); !imported) return fail(imported.error().error);
    return {};
  }();
  if (!opened) {
    log::error(kHeadlessLog, "failed to open the file given on the command line",
               {{"path", path.string()}, {"error", opened.error().to_string()}});
    // Logged above and returned as well, so a caller may drop the result without losing the error.
    return fail(Error("failed to open `{}`", path.string()).caused_by(opened.error()));
  }
  log::info(kHeadlessLog, "opened the file given on the command line", {{"path", path.string()}});
  return {};
}

// Each step needs the one before: the state takes over the runtime, and the forwarder and server
// use the state. The server comes last, so the file association has already been registered even
// if binding fails.
Result<ServingStart> start_serving(const CommandLine& cli) {
  auto config = VELUMI_TRY_VALUE(app::config::AppConfig::load());
  auto runtime = VELUMI_TRY_VALUE(build_runtime(config, cli.cpu));
  auto state = rpc::RpcState::create(std::move(runtime));
  spawn_runtime_progress_forwarder(*state);
  register_file_association();
  auto server = VELUMI_TRY_VALUE(start_server(cli, state));
  // start_server received its own shared_ptr to the state, so moving this one out takes nothing
  // from it.
  return ServingStart{std::move(config), std::move(state), std::move(server)};
}

Result<void> run_headless(const CommandLine& cli) {
  // The parts are destroyed in reverse order of declaration, the server ahead of this reference to
  // the state.
  auto [config, state, server] = VELUMI_TRY_VALUE(start_serving(cli));
  std::string line = headless_line(server->port());
  log::info(kHeadlessLog, line, {{"port", std::to_string(server->port())}});
  std::fprintf(stdout, "%s\n", line.c_str());
  // Output to a pipe is buffered, so without the flush a program waiting for this line might not
  // see it until the run ends.
  std::fflush(stdout);
  // Headless start-up ends with the bootstrap's own error; only the desktop
  // window's background bootstrap adds "failed to bootstrap app".
  auto data_dir = config.data.path;
  VELUMI_TRY(bootstrap_app(std::move(config), *state, cli.cpu));
  // Logged inside; the application goes on without the project.
  if (cli.open_path) (void)open_file_from_command_line(*state, data_dir, *cli.open_path);
  // Relies on bootstrap_app having armed the stop signals; the server keeps answering while this
  // thread blocks, and is stopped only afterwards.
  wait_for_stop_signal();
  server->stop();
  return {};
}

}  // namespace velumi::shell
