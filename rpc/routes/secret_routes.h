#pragma once
// PUT "/config/providers/{id}/secret": saves or overwrites the API key of
// one online provider, without sending the rest of the configuration. The
// provider id is taken as sent (an id no catalogue knows is stored all the
// same); a provider that is not listed yet is appended. The key goes to the
// credential store only: "config.toml", replies and logs never see it.
// Registered by `config_routes`, whose writer it shares.

#include <memory>
#include <vector>

#include "rpc/routes/config_updates.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::vector<Route> secret_routes(std::shared_ptr<ConfigUpdates> updates);

}  // namespace velumi::rpc
