#pragma once
// GET "/config", PATCH "/config" and DELETE "/config/providers/{id}/secret",
// with PUT on the same path from `secret_routes`, all sharing one writer:
// reading and editing the running configuration. An update copies the
// current configuration, changes the copy, writes the keys to the
// credential store and "config.toml", and only then publishes the copy, so
// a success means the new configuration is on disk and in use. Replies show
// "[REDACTED]" in place of every key. The routes sit behind the readiness
// guard.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/config/app_config.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"
#include "runtime/secrets/secret_store.h"

namespace velumi::rpc {

// `secrets` is where keys go; null means the system credential store.
std::vector<Route> config_routes(std::shared_ptr<RpcState> state,
                                 std::shared_ptr<runtime::SecretStore> secrets = nullptr);

// Sets or clears the key of the first provider whose id equals `id` byte for
// byte, keeping its place and base URL; appends a provider with only that
// id and key when there is none.
void set_provider_key(app::config::AppConfig& config, std::string_view id, std::optional<std::string_view> key);

}  // namespace velumi::rpc
