#pragma once
// The one writer path of the running configuration, shared by every route
// that changes it (PATCH "/config", the provider secret routes). An update
// copies the current configuration, changes the copy, writes the keys to
// the credential store, saves "config.toml" and only then publishes the
// copy. One lock from the snapshot to the publication keeps two overlapping
// updates from losing one another's change.

#include <functional>
#include <memory>
#include <mutex>

#include "app/config/app_config.h"
#include "base/error/error.h"
#include "rpc/bootstrap/rpc_state.h"
#include "runtime/secrets/secret_store.h"

namespace velumi::rpc {

class ConfigUpdates {
 public:
  // `secrets` is where keys go; null means the process's store
  // (`runtime::session_secret_store`).
  ConfigUpdates(std::shared_ptr<RpcState> state, std::shared_ptr<runtime::SecretStore> secrets)
      : state_(std::move(state)), secrets_(secrets ? std::move(secrets) : runtime::session_secret_store()) {}

  // Runs `change` on a copy of the current configuration, then stores the
  // keys, saves and publishes the copy. On failure nothing is published.
  Result<app::config::AppConfig> update(const std::function<void(app::config::AppConfig&)>& change);
  // False while keys are kept in memory only, for want of a system keyring.
  bool keys_kept_across_restarts() { return secrets_->keeps_across_restarts(); }

 private:
  std::shared_ptr<RpcState> state_;
  std::shared_ptr<runtime::SecretStore> secrets_;
  std::mutex mutex_;
};

}  // namespace velumi::rpc
