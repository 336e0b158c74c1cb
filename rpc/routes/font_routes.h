#pragma once
// The fonts a text style can use:
//   GET  "/fonts"                         every installed face and Google Fonts variant, sorted
//   GET  "/google-fonts"                  the built-in Google Fonts catalogue
//   POST "/google-fonts/{family}/fetch"   downloads one variant ("Open Sans:700i") into the cache; 204
//   GET  "/google-fonts/{family}/{file}"  a cached variant's bytes as "font/ttf" ({file} is not read);
//                                         404 "font {family} not cached"
// All behind the readiness guard.

#include <memory>
#include <vector>

#include "rpc/bootstrap/rpc_state.h"
#include "rpc/server/router.h"

namespace velumi::rpc {

std::vector<Route> fonts_routes(std::shared_ptr<RpcState> state);

}  // namespace velumi::rpc
