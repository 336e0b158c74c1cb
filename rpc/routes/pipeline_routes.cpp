#include "rpc/routes/pipeline_routes.h"

#include <httplib.h>

#include <optional>
#include <string>
#include <utility>

#include "app/pipeline/engine/engine_registry.h"
#include "base/json/writer.h"
#include "base/time/uuid.h"
#include "rpc/operations/operations_registry.h"
#include "rpc/routes/pipeline_job.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc {
namespace {

void reply_operation_id(httplib::Response& res, const std::string& id) {
  std::string body;
  json::Writer(body).begin_object().key("operationId").string(id).end_object();
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

}  // namespace

std::vector<Route> pipeline_routes(std::shared_ptr<RpcState> state) {
  auto start_pipeline = [state](const RouteRequest& in, httplib::Response& res) {
    const auto type = in.content_type();
    auto request = wire::read_json_body<wire::StartPipelineRequest>(
        type ? std::optional<std::string_view>(*type) : std::nullopt, in.body);
    if (!request) return reply_text(res, request.error().status, request.error().text);
    std::shared_ptr<app::Project> project = state->app().current_project();
    if (!project) return ApiError::bad_request("no project open").reply(res);
    // Only the first unknown step is named; nothing is registered before
    // every check has passed, so a refused request leaves no trace.
    for (const std::string& step : request->steps)
      if (auto found = app::pipeline::find_engine(step); !found)
        return ApiError::bad_request(found.error().to_string()).reply(res);

    PipelineJob job{.operation_id = Uuid::random_v4().to_string(),
                    .app = state->app_handle(),
                    .project = std::move(project),
                    .request = pipeline_job_request(std::move(*request)),
                    .cancel = make_cancel_handle(),
                    .jobs = state->jobs(),
                    .bus = state->bus()};
    const std::string id = job.operation_id;
    register_operation(id, job.cancel);
    put_job_summary(*job.jobs, id, app::JobSummary{id, "pipeline", app::JobStatus::running, std::nullopt});
    job.bus->publish(app::events::JobStarted{id, "pipeline"});
    // Engines block their thread for seconds: the job runs on a blocking thread.
    (void)state->app().pool().spawn_blocking([job = std::move(job)]() mutable { pipeline_job(std::move(job)); });
    reply_operation_id(res, id);
  };
  return {Route{"POST", "/pipelines", "start_pipeline", std::move(start_pipeline)}};
}

}  // namespace velumi::rpc
