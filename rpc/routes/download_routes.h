#pragma once
// POST "/downloads" ({"modelId": <package identifier>}) installs a
// registered package in the background and answers 202 {"operationId":
// <the identifier>} at once; 404 "unknown package {id}" for an identifier
// that is not registered. GET "/downloads" lists the latest progress record
// of every download since start. Both work before the application exists.
//
// The install runs on a thread of its own; installs of one package take
// turns (a request while start-up installs the same package waits for it).
// What a client sees is the download service's own progress; a failure is
// also logged ("download failed: " and the whole chain, field `package`).
//
// A started install can be stopped: DELETE "/operations/{id}" with the
// package identifier calls `cancel_package_downloads`, which cancels every
// running (or waiting) install of that package; its download ends as failed
// with "cancelled" and its staging file is removed.

#include <memory>
#include <string_view>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::vector<Route> downloads_routes(std::shared_ptr<RpcState> state);

// Cancels the installs of package `id` started through the route; false
// when none runs.
bool cancel_package_downloads(std::string_view id);

}  // namespace velumi::rpc
