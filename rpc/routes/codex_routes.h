#pragma once
// The image-generation service's routes: the account (GET
// "/ai/codex/auth/status", POST "/ai/codex/auth/device-code", DELETE
// "/ai/codex/auth/session") and POST "/ai/codex/images", which starts an
// image job (codex_image_job.h) and answers {"operationId": …} at once.
// Account failures answer 500 with the account error's text; while the
// service's settings are missing, every route answers 500 naming the
// missing setting and nothing is sent. Behind the readiness guard.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::vector<Route> codex_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
