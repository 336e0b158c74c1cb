#pragma once
// A background job's place among its project's jobs. A project closing
// takes no new job (400 "no project open"); a project that already has as
// many background jobs running or queued as it may (app/project/
// project_jobs.h) refuses the next with 429 and a Retry-After, and an agent,
// which reads no header, with a message that says when to try again.
//
//   auto membership = join_project_jobs(*project, cancel);
//   if (!membership) return reply_job_refusal(membership.error(), res);

#include <expected>
#include <optional>
#include <string>

#include "app/project/project.h"
#include "rpc/operations/operations_registry.h"
#include "rpc/server/api_error.h"
#include "rpc/server/http_message.h"

namespace velumi::rpc {

// Jobs run for seconds to minutes: sooner would only be refused again.
inline constexpr int kJobRetryAfterSeconds = 5;

// `interrupt`, when the job has one, ends its wait on a close as a cancel does.
std::expected<app::ProjectJobs::Member, ApiError> join_project_jobs(
    app::Project& project, CancelHandle cancel, std::optional<sync::CancellationToken> interrupt = std::nullopt);

// The refusal of a start, with "Retry-After" when the project is busy.
void reply_job_refusal(const ApiError& refusal, HttpResponse& res);

// The refusal's text for an agent: a busy project's says when to try again.
std::string job_refusal_message(const ApiError& refusal);

inline bool is_busy_refusal(const ApiError& refusal) { return refusal.status == 429; }

}  // namespace velumi::rpc
