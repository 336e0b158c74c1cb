#pragma once
// The translation target: GET, PUT and DELETE "/llm/current" read, select
// and clear what the language-model manager holds, and GET "/llm/catalog"
// lists every target PUT accepts. A local model is loaded in the
// background: PUT answers once the state says "loading"; the outcome
// arrives as a state change (and an event). GET answers the state as last
// published, also while a page is being translated; PUT and DELETE wait for
// that page on one of a few places of their own (429 past them). The routes
// sit behind the readiness guard.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

// In the order GET, PUT, DELETE "/llm/current", GET "/llm/catalog".
std::vector<Route> llm_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
