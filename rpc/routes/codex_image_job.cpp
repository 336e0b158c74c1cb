#include "rpc/routes/codex_image_job.h"

#include <utility>

#include "base/log/log.h"
#include "base/time/uuid.h"
#include "rpc/operations/job_places.h"

namespace velumi::rpc {
namespace {

constexpr std::string_view kCodexImageJobLog = "velumi_rpc::routes::ai";

}  // namespace

app::JobSummary codex_image_job_summary(const std::string& operation_id, const Result<void>& outcome) {
  if (outcome) return app::JobSummary{operation_id, "ai", app::JobStatus::completed, std::nullopt};
  if (outcome.error().message().find("cancelled") != std::string::npos)
    return app::JobSummary{operation_id, "ai", app::JobStatus::cancelled, std::nullopt};
  return app::JobSummary{operation_id, "ai", app::JobStatus::failed, outcome.error().to_string()};
}

void codex_image_job(CodexImageJob job) {
  Result<void> outcome =
      app::codex_image_generation_workflow(*job.project, job.codex->client(), job.options, *job.cancel, job.interrupt);
  if (outcome) job.app->note_project_changed(*job.project);
  // Let go of the project before the job is reported finished: a client that
  // closes it on that news must be able to open it again at once.
  job.project.reset();
  job.app.reset();

  app::JobSummary summary = codex_image_job_summary(job.operation_id, outcome);
  if (summary.status == app::JobStatus::failed)
    log::warn(kCodexImageJobLog, "Codex image generation failed: " + summary.error.value_or(""),
              {{"operation_id", job.operation_id}});
  end_job(*job.jobs, *job.bus, summary);
  // Last: a close waiting for the job goes on with its end recorded.
  job.membership.reset();
}

std::expected<std::string, ApiError> start_codex_image_job(const RpcState& state, std::shared_ptr<app::Project> project,
                                                           app::CodexImageGenerationOptions options) {
  CancelHandle cancel = make_cancel_handle();
  sync::CancellationToken interrupt;
  // A close ends the request under way as a cancel does.
  auto membership = join_project_jobs(*project, cancel, interrupt);
  if (!membership) return std::unexpected(std::move(membership.error()));
  CodexImageJob job{.operation_id = Uuid::random_v4().to_string(),
                    .app = state.app_handle(),
                    .codex = state.app().codex(),
                    .project = std::move(project),
                    .options = std::move(options),
                    .cancel = std::move(cancel),
                    .interrupt = std::move(interrupt),
                    .jobs = state.jobs(),
                    .bus = state.bus(),
                    .membership = std::move(*membership)};
  const std::string id = job.operation_id;
  begin_job(*job.jobs, *job.bus, id, "ai", job.cancel, job.interrupt);
  // The request waits on the network for minutes: a blocking thread.
  (void)state.app().pool().spawn_blocking([job = std::move(job)]() mutable { codex_image_job(std::move(job)); });
  return id;
}

}  // namespace velumi::rpc
