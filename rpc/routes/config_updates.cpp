/*
 * Builds each new configuration on a private copy and publishes it as the last step.
 */
#include "rpc/routes/config_updates.h"

namespace velumi::rpc {

Result<app::config::AppConfig> ConfigUpdates::update(const std::function<void(app::config::AppConfig&)>& change) {
  std::lock_guard lock(mutex_);
  app::App& app = state_->app();
  const std::shared_ptr<const app::config::AppConfig> before = app.config();
  app::config::AppConfig config = *before;
  // Runs under the non-recursive `mutex_`, so `change` must not call `update` on this object.
  change(config);
  VELUMI_TRY(config.sync_provider_secrets(*secrets_, before.get()));
  VELUMI_TRY(config.save());
  app.replace_config(config);
  return config;
}

}  // namespace velumi::rpc
