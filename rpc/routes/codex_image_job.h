#pragma once
// Image-generation jobs, started by POST "/ai/codex/images": registered for
// cancelling, listed as running, announced (jobStarted) and run on the
// application's pool against the project open when the route ran, which
// receives the result even if another project is opened meanwhile. At the
// end the job records its state, announces it (jobFinished) and leaves the
// operations registry.
//
// End states: completed; cancelled (no error text) when the failure's
// outermost message says "cancelled" — a word deeper in the chain does not
// count; otherwise failed with the whole chain, also logged as a warning.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/ai/codex_image_workflow.h"
#include "app/app.h"
#include "rpc/bootstrap/rpc_state.h"
#include "rpc/operations/operations_registry.h"
#include "rpc/server/api_error.h"

namespace velumi::rpc {

// Everything a started job owns. The application object is let go before
// the job announces its end (as in pipeline jobs).
struct CodexImageJob {
  std::string operation_id;
  std::shared_ptr<app::App> app;
  std::shared_ptr<app::CodexService> codex;
  std::shared_ptr<app::Project> project;
  app::CodexImageGenerationOptions options;
  CancelHandle cancel;
  // Set with the flag by a cancel: ends the request under way at once.
  sync::CancellationToken interrupt;
  std::shared_ptr<app::JobRegistry> jobs;
  std::shared_ptr<app::EventBus> bus;
  // Left once the project is let go (see `PipelineJob`).
  std::optional<app::ProjectJobs::Member> membership{};
};

// The end state of a finished workflow.
app::JobSummary codex_image_job_summary(const std::string& operation_id, const Result<void>& outcome);

// The job task, run to its end on the calling thread.
void codex_image_job(CodexImageJob job);

// Registers and spawns a job on `project`; gives its operation identifier,
// or the refusal of a project that is closing (400 "no project open") or
// has all its job places taken (429, rpc/operations/job_places.h).
std::expected<std::string, ApiError> start_codex_image_job(const RpcState& state, std::shared_ptr<app::Project> project,
                                                           app::CodexImageGenerationOptions options);

}  // namespace velumi::rpc
