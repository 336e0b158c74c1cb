#pragma once
// The two tables behind every cancellable background job started through the
// API (pipeline runs, image generation):
//  - the operations registry: one process-wide map from operation identifier
//    to the job's cancel handle; a job is in it while it runs;
//  - the job registry (`app::JobRegistry`, shared by the server state and the
//    application object): operation identifier → `JobSummary`, written when
//    the job starts, replaced when it ends; the newest finished jobs are
//    kept, older ones forgotten (see app/events/job_registry.h).
//
// The job protocol: make an id and a handle, `begin_job` (register the
// handle, list the job as running, publish jobStarted), spawn; at the end
// `end_job` (record the end state, publish jobFinished, unregister).

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/app_services.h"
#include "base/sync/cancellation_token.h"

namespace velumi::rpc {

// The job reads the flag at checkpoints of its own choosing. A job whose
// work waits on something slow (a request to an outside service) also
// registers a token, which the cancel sets together with the flag and
// which ends that wait at once.
using CancelHandle = std::shared_ptr<std::atomic<bool>>;

CancelHandle make_cancel_handle();

// Replaces any entry with the same identifier.
void register_operation(std::string id, CancelHandle handle,
                        std::optional<sync::CancellationToken> interrupt = std::nullopt);
// When no job is left running, the memory kept for reuse goes back to the system.
void unregister_operation(std::string_view id);
// Sets the flag of the registered job `id` (and cancels its token); false
// when none is registered.
bool cancel_registered_operation(std::string_view id);

void put_job_summary(app::JobRegistry& jobs, const std::string& id, app::JobSummary summary);
// Registers `cancel` under `id`, lists the job as running and publishes
// jobStarted, in that order: a client that sees the event finds the job and
// can cancel it.
// `subject` names the job's page (and a repair stroke) in both.
void begin_job(app::JobRegistry& jobs, app::EventBus& bus, const std::string& id, const std::string& kind,
               CancelHandle cancel, std::optional<sync::CancellationToken> interrupt = std::nullopt,
               app::JobSubject subject = {});
// `begin_job` for an identifier the client chose: false, with nothing
// registered or published, when a job of that identifier is already known
// (running, or finished and still listed), so no client can take over
// another's job.
bool begin_job_once(app::JobRegistry& jobs, app::EventBus& bus, const std::string& id, const std::string& kind,
                    CancelHandle cancel, app::JobSubject subject = {});
// Records the job's end state, publishes jobFinished and unregisters it.
// The summary keeps the subject its start gave when `summary` names none.
void end_job(app::JobRegistry& jobs, app::EventBus& bus, const app::JobSummary& summary);

// Copies of every summary present during the walk, in the map's order.
std::vector<app::JobSummary> collect_job_summaries(const app::JobRegistry& jobs);

}  // namespace velumi::rpc
