/*
 * Builds two GET routes whose handlers fill a record and pass reply_json a callback that
 * serializes it.
 */
#include "rpc/routes/meta_routes.h"

#include "app/pipeline/engine_catalog.h"
#include "base/json/writer.h"
#include "rpc/server/json_reply.h"
#include "rpc/wire/reply_records.h"

namespace velumi::rpc {

std::vector<Route> meta_routes(std::shared_ptr<RpcState> state) {
  // The captured shared_ptr keeps the state alive as long as the handler; the version is asked for
  // on each request.
  auto get_meta = [state](const RouteRequest&, HttpResponse& res) {
    wire::MetaInfo meta{state->app().version(), "auto"};
    reply_json(res, [&](json::Writer& w) { wire::serialize_meta_info(w, meta); });
  };
  auto get_engine_catalog = [](const RouteRequest&, HttpResponse& res) {
    auto catalog = app::pipeline::engine_catalog();
    // The callback refers to the local catalog, so it must run before the handler returns.
    reply_json(res, [&](json::Writer& w) { wire::serialize_engine_catalog(w, catalog); });
  };
  return {Route{"GET", "/meta", "get_meta", std::move(get_meta)},
          Route{"GET", "/engines", "get_engine_catalog", std::move(get_engine_catalog)}};
}

}  // namespace velumi::rpc
