#pragma once
// PUT "/pages/{id}/masks/{role}": the body (one image, stored exactly as
// sent) becomes the page's mask of that role, updating the mask node of the
// role or adding one on top of the page. With ?pipeline=<engine> the engine
// then runs once on the page, over the box x, y, width, height of the query,
// against a copy of the scene that already holds the new mask, and the mask
// change and the engine's operations are applied as one undo step
// ("Repair Brush (<engine>)"). That run is a job (kind "pipeline", under the
// query's `operation` id when the caller chose one): it is listed, announced
// on the event bus and can be stopped; a stopped run changes nothing and
// answers 409 "cancelled". It is one of the project's jobs: the stroke lands
// in the project it was sent for, whose close waits for it and whose
// deletion stops it. A page that lacks a mask the engine needs answers 409
// with what is missing and how to get it, before anything runs; an upload
// that another one got ahead of (a second mask of the role) answers 409;
// past a few engine runs waiting at once a stroke is refused with 429
// (waiting_places.h). The route sits behind the readiness guard.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::vector<Route> mask_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
