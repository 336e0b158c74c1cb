#include "rpc/routes/pipeline_job.h"

#include <utility>

#include "app/pipeline/job/job_event_sinks.h"
#include "base/log/log.h"

namespace velumi::rpc {
namespace {

constexpr std::string_view kLogTarget = "velumi_rpc::routes::pipelines";

app::pipeline::ReadingOrder app_reading_order(wire::ReadingOrder order) {
  switch (order) {
    case wire::ReadingOrder::rtl: return app::pipeline::ReadingOrder::rtl;
    case wire::ReadingOrder::ltr: return app::pipeline::ReadingOrder::ltr;
    case wire::ReadingOrder::custom: return app::pipeline::ReadingOrder::custom;
  }
  return app::pipeline::ReadingOrder::rtl;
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
  if (request.reading_order) options.reading_order = app_reading_order(*request.reading_order);
  return out;
}

void pipeline_job(PipelineJob job) {
  app::pipeline::JobOutcome outcome;
  {
    auto inputs = app::pipeline::pipeline_inputs_from_app(*job.app, std::move(job.project), job.cancel);
    inputs.progress = app::pipeline::progress_event_sink(job.bus, job.operation_id);
    inputs.warnings = app::pipeline::warning_event_sink(job.bus, job.operation_id);
    outcome = app::pipeline::run_pipeline_job(inputs, job.request);
  }
  job.app.reset();

  if (outcome.status == app::JobStatus::failed)
    log::warn(kLogTarget, "pipeline run failed: " + outcome.error.value_or(""), {{"operation_id", job.operation_id}});
  put_job_summary(*job.jobs, job.operation_id,
                  app::JobSummary{job.operation_id, "pipeline", outcome.status, outcome.error});
  job.bus->publish(app::events::JobFinished{job.operation_id, outcome.status, outcome.error});
  unregister_operation(job.operation_id);
}

void spawn_mcp_pipeline_run(std::shared_ptr<app::App> app, std::shared_ptr<app::Project> project,
                            app::pipeline::PipelineJobRequest request) {
  app::App& owner = *app;
  // Nothing can reach this flag: the agent's run cannot be cancelled.
  (void)owner.pool().spawn_blocking(
      [app = std::move(app), project = std::move(project), request = std::move(request)]() mutable {
        {
          auto cancel = std::make_shared<std::atomic<bool>>(false);
          auto inputs = app::pipeline::pipeline_inputs_from_app(*app, project, std::move(cancel));
          (void)app::pipeline::run_pipeline_job(inputs, request);
        }
        // The application object is let go before the project: whoever sees
        // the project released knows this task no longer holds the pool's owner.
        app.reset();
        project.reset();
      });
}

}  // namespace velumi::rpc
