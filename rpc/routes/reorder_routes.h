#pragma once
// POST "/pages/{page_id}/reorder-text-nodes": puts a page's text nodes into
// reading order ("rtl" or "ltr"; "custom" does nothing) as one undoable
// `ReorderNodes`. Only text nodes move, among the stacking positions text
// nodes already hold; image and mask nodes keep theirs. An order that is
// already right writes no history entry.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::vector<Route> reorder_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
