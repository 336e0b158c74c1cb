/*
 * Turns change and flush signals into compactions, on one long-lived pool task. The spawn function
 * wraps a project in a Compactor; spawn_with makes the channel, its sender and the task that stays
 * in run. A project compaction takes a second blocking worker while the task waits in its join, so
 * signals sent meanwhile stay queued.
 */
#include "app/autosave/autosave.h"

#include "app/project/project.h"
#include "base/log/log.h"

namespace velumi::app::autosave {
namespace {

constexpr std::string_view kAutosaveLog = "velumi_app::autosave";

}  // namespace

void run(AutosaveChannel& channel, const Compactor& compact, const sync::Clock& clock, AutosaveTiming timing) {
  using TimePoint = sync::Clock::TimePoint;
  bool unsaved = false;
  // A real time only after a failed compaction; compact_now settles it together with the flag
  // before the loop waits again.
  TimePoint retry_at = TimePoint::max();

  auto compact_now = [&](std::string_view failure_message) {
    Result<void> done = compact();
    if (done) {
      unsaved = false;
      retry_at = TimePoint::max();
      return;
    }
    log::error(kAutosaveLog, failure_message, {{"err", done.error().to_string()}});
    unsaved = true;
    retry_at = clock.deadline_after(timing.retry_period);
  };

  for (;;) {
    Waited next = channel.recv_until(unsaved ? retry_at : TimePoint::max(), clock);
    if (std::holds_alternative<ChannelClosed>(next)) return;
    // Only a retry can time out here: with nothing unsaved the deadline is the end of time.
    if (std::holds_alternative<TimedOut>(next)) {
      compact_now("autosave: periodic compact failed");
      continue;
    }
    if (std::get<AutosaveSignal>(next) == AutosaveSignal::Flush) {
      compact_now("autosave: compact failed");
      continue;
    }
    // Changed: wait for a quiet period; every further change restarts it.
    unsaved = true;
    TimePoint quiet_until = clock.deadline_after(timing.quiet_period);
    for (;;) {
      Waited during = channel.recv_until(quiet_until, clock);
      auto* signal = std::get_if<AutosaveSignal>(&during);
      // Silence, a flush or a close ends the burst. With 500 ms, changes at 0 and 300 compact at
      // 800. After a close the pending change is still compacted once, then the outer wait
      // returns.
      if (!signal || *signal == AutosaveSignal::Flush) break;
      quiet_until = clock.deadline_after(timing.quiet_period);
    }
    compact_now("autosave: compact failed");
  }
}

Result<void> compact_blocking(const std::shared_ptr<Project>& project, sync::WorkerPool& pool) {
  // An init-capture, not `[project]`: a copy of a const reference would be
  // a const member that the pool could not move out, keeping the project
  // (and its lock) alive until the pool drops the task.
  auto worker = pool.spawn_blocking([project = std::shared_ptr<Project>(project)] { return project->compact(); });
  // The outer result is the worker's own failure, the inner one the compaction's.
  Result<Result<void>> outcome = worker.join();
  if (!outcome) return fail(std::move(outcome.error()));
  return std::move(*outcome);
}

AutosaveHandles spawn_with(Compactor compact, sync::WorkerPool& pool, const sync::Clock& clock,
                           AutosaveTiming timing) {
  auto channel = std::make_shared<AutosaveChannel>();
  AutosaveSender sender(channel);
  // The task shares the channel so it can drain it after the last sender has gone; holding it does
  // not keep it open.
  auto task = pool.spawn_blocking([channel, compact = std::move(compact), &clock, timing] {
    run(*channel, compact, clock, timing);
  });
  return AutosaveHandles{std::move(sender), std::move(task)};
}

AutosaveHandles spawn(std::shared_ptr<Project> project, sync::WorkerPool& pool, const sync::Clock& clock,
                      AutosaveTiming timing) {
  Compactor compact = [project = std::move(project), &pool] { return compact_blocking(project, pool); };
  return spawn_with(std::move(compact), pool, clock, timing);
}

}  // namespace velumi::app::autosave
