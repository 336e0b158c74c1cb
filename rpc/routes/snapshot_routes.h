#pragma once
// The read-only views of the open project: GET "/scene.bin" (the snapshot
// file's bytes, epoch in "x-velumi-epoch"), GET "/scene.json" ({"epoch",
// "scene"} for the web user interface), GET "/blobs/{hash}" (one stored
// blob) and GET "/pages/{id}/thumbnail" (a small WebP of the page's source
// image, computed once and kept in the project's "cache/thumbs").
//
// Blob hashes from the URL reach the file system only when they are exactly
// 64 lower-case hexadecimal digits.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

// In the order "/scene.bin", "/scene.json", "/blobs/{hash}",
// "/pages/{id}/thumbnail".
std::vector<Route> snapshot_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
