#pragma once
// POST "/pages/{id}/image-layers": the first file of a multipart upload
// becomes a new image layer (role custom, named by the part's file name or
// "layer.png") on top of the page, centred at the image's own pixel size.
// The bytes are stored as uploaded; one undo removes the layer. Later parts
// of the body are not read. The route sits behind the readiness guard.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::vector<Route> image_layer_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
