/*
 * Answers the start request by parsing the JSON body, taking the open project and handing both to
 * `start_pipeline_job`. The reply carries the operation identifier and does not wait for the run.
 */
#include "rpc/routes/pipeline_routes.h"

#include <optional>
#include <string>

#include "base/json/writer.h"
#include "rpc/operations/job_places.h"
#include "rpc/routes/pipeline_job.h"
#include "rpc/server/api_error.h"
#include "rpc/server/json_reply.h"
#include "rpc/wire/body_reading.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc {

std::vector<Route> pipeline_routes(std::shared_ptr<RpcState> state) {
  auto start_pipeline = [state](const RouteRequest& in, HttpResponse& res) {
    const auto type = in.content_type();
    auto request = wire::read_json_body<wire::StartPipelineRequest>(
        type ? std::optional<std::string_view>(*type) : std::nullopt, in.body);
    if (!request) return reply_text(res, request.error().status, request.error().text);
    // The shared pointer is taken once and moved on, so the job works on the project that was open
    // at this moment, even if another is opened later.
    std::shared_ptr<app::Project> project = state->app().current_project();
    if (!project) return ApiError::bad_request("no project open").reply(res);
    auto id = start_pipeline_job(*state, std::move(project), std::move(*request));
    if (!id) return reply_job_refusal(id.error(), res);
    reply_operation_id(res, *id);
  };
  return {Route{"POST", "/pipelines", "start_pipeline", std::move(start_pipeline)}};
}

}  // namespace velumi::rpc
