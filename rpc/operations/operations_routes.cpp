#include "rpc/operations/operations_routes.h"

#include "base/json/writer.h"
#include "rpc/operations/operations_registry.h"
#include "rpc/routes/download_routes.h"
#include "rpc/wire/event_writer.h"

namespace velumi::rpc {

std::vector<Route> operations_routes(std::shared_ptr<RpcState> state) {
  auto list_operations = [state](const RouteRequest&, HttpResponse& res) {
    auto summaries = collect_job_summaries(*state->jobs());
    std::string body;
    json::Writer w(body);
    w.begin_object();
    wire::write_job_list(w, "operations", summaries);
    w.end_object();
    res.status = 200;
    res.set_content(std::move(body), "application/json");
  };
  // The job registry is left alone: the job itself writes its end state
  // when it next looks at the flag.
  auto cancel_operation = [state](const RouteRequest& in, HttpResponse& res) {
    const std::string& id = in.params.at("id");
    cancel_registered_operation(id);
    // A package install started by the download route stops; the entry of a
    // download comes back with its next progress report (its failure).
    cancel_package_downloads(id);
    state->downloads()->remove(id);
    res.status = 204;
  };
  Route cancel{"DELETE", "/operations/{id}", "cancel_operation", std::move(cancel_operation)};
  // A download's entry is named after its file, which may lie in a folder
  // of its repository.
  cancel.separators_in_params = true;
  return {Route{"GET", "/operations", "list_operations", std::move(list_operations)}, std::move(cancel)};
}

}  // namespace velumi::rpc
