#include "rpc/operations/operations_registry.h"

#include <mutex>
#include <unordered_map>

#include "base/memory/freed_memory.h"

namespace velumi::rpc {
namespace {

struct RegisteredJob {
  CancelHandle flag;
  std::optional<sync::CancellationToken> interrupt;
};

struct OperationsRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, RegisteredJob> handles;
};

// Made on first use and never torn down: a job may end after static
// destruction has begun (detached worker threads at exit).
OperationsRegistry& registry() {
  static auto* instance = new OperationsRegistry();
  return *instance;
}

}  // namespace

CancelHandle make_cancel_handle() { return std::make_shared<std::atomic<bool>>(false); }

void register_operation(std::string id, CancelHandle handle, std::optional<sync::CancellationToken> interrupt) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Under the lock, so that the last job's end cannot undo it.
  if (r.handles.empty()) keep_freed_memory_while_jobs_run(true);
  r.handles.insert_or_assign(std::move(id), RegisteredJob{std::move(handle), std::move(interrupt)});
}

void unregister_operation(std::string_view id) {
  RegisteredJob dropped;  // released after the lock
  bool idle = false;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.handles.find(std::string(id)); it != r.handles.end()) {
      dropped = std::move(it->second);
      r.handles.erase(it);
    }
    idle = r.handles.empty();
    if (idle) keep_freed_memory_while_jobs_run(false);
  }
  // The memory the last job kept for reuse goes back once no job runs.
  if (idle) release_idle_memory();
}

bool cancel_registered_operation(std::string_view id) {
  std::optional<sync::CancellationToken> interrupt;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.handles.find(std::string(id));
    if (it == r.handles.end()) return false;
    it->second.flag->store(true, std::memory_order_relaxed);
    interrupt = it->second.interrupt;
  }
  // The token's callbacks (waking a wait) run outside the registry's lock.
  if (interrupt) interrupt->cancel();
  return true;
}

void put_job_summary(app::JobRegistry& jobs, const std::string& id, app::JobSummary summary) {
  jobs.insert(id, std::move(summary));
}

void begin_job(app::JobRegistry& jobs, app::EventBus& bus, const std::string& id, const std::string& kind,
               CancelHandle cancel, std::optional<sync::CancellationToken> interrupt, app::JobSubject subject) {
  register_operation(id, std::move(cancel), std::move(interrupt));
  put_job_summary(jobs, id, app::JobSummary{id, kind, app::JobStatus::running, std::nullopt, subject});
  bus.publish(app::events::JobStarted{id, kind, std::move(subject)});
}

bool begin_job_once(app::JobRegistry& jobs, app::EventBus& bus, const std::string& id, const std::string& kind,
                    CancelHandle cancel, app::JobSubject subject) {
  // The summary claims the identifier first; the handle follows at once.
  if (!jobs.insert_new(id, app::JobSummary{id, kind, app::JobStatus::running, std::nullopt, subject})) return false;
  register_operation(id, std::move(cancel));
  bus.publish(app::events::JobStarted{id, kind, std::move(subject)});
  return true;
}

void end_job(app::JobRegistry& jobs, app::EventBus& bus, const app::JobSummary& summary) {
  app::JobSummary ended = summary;
  if (ended.subject == app::JobSubject{})
    if (auto started = jobs.get(summary.id)) ended.subject = started->subject;
  put_job_summary(jobs, summary.id, std::move(ended));
  bus.publish(app::events::JobFinished{summary.id, summary.status, summary.error});
  unregister_operation(summary.id);
}

std::vector<app::JobSummary> collect_job_summaries(const app::JobRegistry& jobs) {
  std::vector<app::JobSummary> summaries;
  for (auto& [id, summary] : jobs.entries()) summaries.push_back(std::move(summary));
  return summaries;
}

}  // namespace velumi::rpc
