/*
 * Asks a project for a background job place and turns a refusal into an API error, whose status
 * 429 later tells the reply functions that the project is busy.
 */
#include "rpc/operations/job_places.h"

#include <fmt/format.h>

#include "app/app.h"

namespace velumi::rpc {
namespace {

std::string busy_text() {
  return fmt::format("too many jobs are running on this project at once ({})", app::ProjectJobs::kMaxBackgroundJobs);
}

}  // namespace

std::expected<app::ProjectJobs::Member, ApiError> join_project_jobs(app::Project& project, CancelHandle cancel,
                                                                   std::optional<sync::CancellationToken> interrupt) {
  auto membership = project.jobs().join_background(std::move(cancel), std::move(interrupt));
  if (membership) return std::move(*membership);
  if (membership.error() == app::ProjectJobs::Refusal::closing)
    return std::unexpected(ApiError::bad_request(std::string(app::kNoProjectOpen)));
  // A refusal for any reason other than closing counts as busy.
  return std::unexpected(ApiError{429, busy_text() + "; try again when one has finished"});
}

void reply_job_refusal(const ApiError& refusal, HttpResponse& res) {
  refusal.reply(res);
  if (is_busy_refusal(refusal)) res.set_header("Retry-After", std::to_string(kJobRetryAfterSeconds));
}

std::string job_refusal_message(const ApiError& refusal) {
  if (!is_busy_refusal(refusal)) return refusal.message;
  // Built afresh from `busy_text`, because the stored message already ends with its own advice to
  // try again.
  return busy_text() + fmt::format("; try again in {} s, when one has finished", kJobRetryAfterSeconds);
}

}  // namespace velumi::rpc
