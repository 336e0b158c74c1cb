#pragma once
// The project group: GET "/projects" (newest first), POST "/projects"
// (create and open), POST "/projects/import" (unpack an archive and open
// it), PUT "/projects/current" (open by identifier), DELETE
// "/projects/current" (close), DELETE "/projects/{id}" (delete the
// directory, closing it first when it is open) and POST
// "/projects/current/export" (export_routes.h).
//
// Clients name projects by identifier, never by path: identifiers go
// through `projects::resolve_project_dir`, which keeps them inside the
// projects root of the data directory. Uploaded archives are unpacked with
// the archive import's caps (entry count, bytes, no links, nothing outside
// the new directory). None of these routes publishes an event.
//
// Handlers run on the server's request threads, which may block: the
// unpacking of an archive and the deletion of a directory run inline.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

// The seven routes in table order; "/projects/current" comes before
// "/projects/{id}", so "current" is never taken for an identifier.
std::vector<Route> projects_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
