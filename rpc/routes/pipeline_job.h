#pragma once
// Pipeline jobs, started by the pipelines route and by the agent tool alike:
// the steps are checked, the job is registered for cancelling, listed in the
// job registry, announced (jobStarted) and run on the application's pool.
// The job hands its request to the pipeline runner, forwards progress and
// step warnings to the event bus, and at the end records its end state in
// the job registry, announces it (jobFinished) and leaves the operations
// registry.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/pipeline/job/pipeline_run.h"
#include "base/error/error.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/operations/operations_registry.h"
#include "rpc/server/api_error.h"
#include "rpc/wire/request_records.h"

namespace velumi::rpc {

// The runner's request: steps, pages, and the rest as the job's options.
app::pipeline::PipelineJobRequest pipeline_job_request(wire::StartPipelineRequest request);

// Everything a started job owns. The application object is held only while
// the runner works: it is let go before the job announces its end, so the
// task on the application's pool is never the one that destroys it. The job
// leaves the project's jobs last, once it has let go of the project and
// recorded its end: a close that waits for it then finds the lock free.
struct PipelineJob {
  std::string operation_id;
  std::shared_ptr<app::App> app;
  std::shared_ptr<app::Project> project;
  app::pipeline::PipelineJobRequest request;
  CancelHandle cancel;
  std::shared_ptr<app::JobRegistry> jobs;
  std::shared_ptr<app::EventBus> bus;
  std::optional<app::ProjectJobs::Member> membership{};
};

// The job task, run to its end on the calling thread.
void pipeline_job(PipelineJob job);

// Starts a job on `project` and gives its operation identifier. A step that
// names no registered engine refuses it with 400 "unknown engine: {step}"
// (the first such step), a project that is closing with 400 "no project
// open", one with all its job places taken with 429 (rpc/operations/
// job_places.h), and then nothing is registered, published or spawned.
std::expected<std::string, ApiError> start_pipeline_job(const RpcState& state, std::shared_ptr<app::Project> project,
                                                        wire::StartPipelineRequest request);

}  // namespace velumi::rpc
