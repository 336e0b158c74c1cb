/*
 * Turns a wire request into a pipeline run on a pool thread. `start_pipeline_job` checks the
 * steps, joins the project's jobs, gathers everything the run needs into one `PipelineJob` and
 * moves it into the spawned task, where `pipeline_job` consumes it. One cancel handle is shared by
 * the membership, the registration and the runner's inputs. Release order matters at the end:
 * first the runner's inputs, then the application, then the membership.
 */
#include "rpc/routes/pipeline_job.h"

#include <utility>

#include "app/pipeline/engine/engine_registry.h"
#include "app/pipeline/job/job_event_sinks.h"
#include "base/log/log.h"
#include "base/time/uuid.h"
#include "rpc/operations/job_places.h"

namespace velumi::rpc {
namespace {

constexpr std::string_view kPipelineJobLog = "velumi_rpc::routes::pipelines";

app::pipeline::ReadingOrder app_reading_order(wire::ReadingOrder order) {
  switch (order) {
    case wire::ReadingOrder::rtl: return app::pipeline::ReadingOrder::rtl;
    case wire::ReadingOrder::ltr: return app::pipeline::ReadingOrder::ltr;
    case wire::ReadingOrder::custom: return app::pipeline::ReadingOrder::custom;
  }
  // Reached only by a value outside the three enumerators; the switch has no default.
  return app::pipeline::ReadingOrder::rtl;
}

// A run over one page names it; a run over several, or every, page does not.
app::JobSubject subject_of(const app::pipeline::PipelineJobRequest& request) {
  // No page list, an empty one and one with several pages all give an empty subject; only a list
  // of exactly one, say [p7], gives page_id "p7".
  if (!request.pages || request.pages->size() != 1) return {};
  return app::JobSubject{.page_id = request.pages->front().to_string()};
}

}  // namespace

app::pipeline::PipelineJobRequest pipeline_job_request(wire::StartPipelineRequest request) {
  app::pipeline::PipelineJobRequest out;
  out.steps = std::move(request.steps);
  out.pages = std::move(request.pages);
  app::pipeline::PipelineOptions& options = out.options;
  if (request.region)
    options.region = app::pipeline::PipelineRegion{request.region->x, request.region->y, request.region->width,
                                                   request.region->height};
  options.text_node_ids = std::move(request.text_node_ids);
  options.target_language = std::move(request.target_language);
  options.system_prompt = std::move(request.system_prompt);
  options.default_font = std::move(request.default_font);
  // An absent order leaves the default that `PipelineOptions` carries.
  if (request.reading_order) options.reading_order = app_reading_order(*request.reading_order);
  // `edit_epoch` wins when both fields are sent: `undo_with_edit` is looked at only without it.
  // With neither, `join` keeps its default.
  if (request.edit_epoch)
    out.join = app::store::StepJoin::edit_step(*request.edit_epoch);
  else if (request.undo_with_edit)
    out.join = app::store::StepJoin::previous_step;
  return out;
}

void pipeline_job(PipelineJob job) {
  app::pipeline::JobOutcome outcome;
  {
    // The project is moved into the call, so `job.project` is empty from here on. The enclosing
    // block destroys `inputs` before the application is let go and the end is announced.
    auto inputs = app::pipeline::pipeline_inputs_from_app(*job.app, std::move(job.project), job.cancel);
    inputs.progress = app::pipeline::progress_event_sink(job.bus, job.operation_id);
    inputs.warnings = app::pipeline::warning_event_sink(job.bus, job.operation_id);
    outcome = app::pipeline::run_pipeline_job(inputs, job.request);
  }
  job.app.reset();

  if (outcome.status == app::JobStatus::failed)
    log::warn(kPipelineJobLog, "pipeline run failed: " + outcome.error.value_or(""),
              {{"operation_id", job.operation_id}});
  end_job(*job.jobs, *job.bus, app::JobSummary{job.operation_id, "pipeline", outcome.status, outcome.error});
  // Last: a close waiting for the job goes on with its end recorded.
  job.membership.reset();
}

std::expected<std::string, ApiError> start_pipeline_job(const RpcState& state, std::shared_ptr<app::Project> project,
                                                        wire::StartPipelineRequest request) {
  // Only the first unknown step is named; nothing is registered before
  // every check has passed, so a refused request leaves no trace.
  for (const std::string& step : request.steps)
    if (auto engine = app::pipeline::find_engine(step); !engine)
      return std::unexpected(ApiError::bad_request(engine.error().to_string()));
  CancelHandle cancel = make_cancel_handle();
  // Membership comes before registration, since this call can still refuse. It must also precede
  // the move of `project` into the job below.
  auto membership = join_project_jobs(*project, cancel);
  if (!membership) return std::unexpected(std::move(membership.error()));

  PipelineJob job{.operation_id = Uuid::random_v4().to_string(),
                  .app = state.app_handle(),
                  .project = std::move(project),
                  .request = pipeline_job_request(std::move(request)),
                  .cancel = std::move(cancel),
                  .jobs = state.jobs(),
                  .bus = state.bus(),
                  .membership = std::move(*membership)};
  // Copied now, because `job` is moved into the task before the identifier is returned.
  const std::string id = job.operation_id;
  // Must come before the spawn: a short run could otherwise announce its end before its start was
  // registered.
  begin_job(*job.jobs, *job.bus, id, "pipeline", job.cancel, std::nullopt, subject_of(job.request));
  // Engines block their thread for seconds: the job runs on a blocking thread.
  (void)state.app().pool().spawn_blocking([job = std::move(job)]() mutable { pipeline_job(std::move(job)); });
  return id;
}

}  // namespace velumi::rpc
