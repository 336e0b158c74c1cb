/*
 * Builds the runtime manager from the configuration and runs its package preparation in two
 * settings: normal start-up, where failed packages are passed over, and a download-only run, where
 * one failed package is an error.
 */
#include "shell/runtime_startup.h"

#include "rpc/bootstrap/download_forwarder.h"

namespace velumi::shell {

Result<std::shared_ptr<runtime::RuntimeManager>> build_runtime(const app::config::AppConfig& config, bool cpu_only) {
  const auto& http = config.http;
  return runtime::build_runtime_manager(
      config.data.path, cpu_only,
      runtime::HttpSettings::from_seconds(http.connect_timeout, http.read_timeout, http.max_retries));
}

void spawn_runtime_progress_forwarder(rpc::RpcState& state) { rpc::spawn_download_forwarder(state); }

Result<void> prepare_runtime(rpc::RpcState& state) {
  // A state without a runtime manager has nothing to prepare and counts as success.
  if (!state.runtime()) return {};
  // Failed packages were logged and published by `prepare`; editing works without them.
  VELUMI_TRY(runtime::prepare(*state.runtime()));
  return {};
}

Result<void> download_runtime_packages(bool cpu_only) {
  auto config = VELUMI_TRY_CONTEXT(app::config::AppConfig::load(), "failed to download runtime packages");
  auto runtime = VELUMI_TRY_CONTEXT(build_runtime(config, cpu_only), "failed to download runtime packages");
  auto failures = VELUMI_TRY_CONTEXT(runtime::prepare(*runtime), "failed to download runtime packages");
  // `prepare` can succeed as a call and still return failed packages; the first one's error
  // becomes the cause.
  if (!failures.empty())
    return fail(Error("failed to download runtime packages").caused_by(failures.front().error));
  return {};
}

}  // namespace velumi::shell
