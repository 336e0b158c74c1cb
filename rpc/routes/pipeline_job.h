#pragma once
// The background task of a pipeline job started over HTTP, and the thinner
// run the agent tool starts. The HTTP job hands its request to the pipeline
// runner, forwards progress and step warnings to the event bus, and at the
// end records its end state in the job registry, announces it (jobFinished)
// and leaves the operations registry. The agent's run keeps no bookkeeping,
// publishes nothing and cannot be cancelled.

#include <memory>
#include <string>

#include "app/app.h"
#include "app/pipeline/job/pipeline_run.h"
#include "rpc/operations/operations_registry.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc {

// The runner's request: steps, pages, and the rest as the job's options.
app::pipeline::PipelineJobRequest pipeline_job_request(wire::StartPipelineRequest request);

// Everything a started job owns. The application object is held only while
// the runner works: it is let go before the job announces its end, so the
// task on the application's pool is never the one that destroys it.
struct PipelineJob {
  std::string operation_id;
  std::shared_ptr<app::App> app;
  std::shared_ptr<app::Project> project;
  app::pipeline::PipelineJobRequest request;
  CancelHandle cancel;
  std::shared_ptr<app::JobRegistry> jobs;
  std::shared_ptr<app::EventBus> bus;
};

// The job task, run to its end on the calling thread.
void pipeline_job(PipelineJob job);

// Runs the agent tool's request on the application's pool without sinks; its
// outcome is dropped. The task lets go of the application object before the
// project.
void spawn_mcp_pipeline_run(std::shared_ptr<app::App> app, std::shared_ptr<app::Project> project,
                            app::pipeline::PipelineJobRequest request);

}  // namespace velumi::rpc
