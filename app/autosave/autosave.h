#pragma once
// Autosave: every change is already durable in the operation log; what the
// autosave adds is compaction (a fresh snapshot, then an emptied log), made
// 500 ms after the last change so that a burst of edits gives one, and at
// once on a flush (the close of the project).
//
// One task per open project, fed through an `AutosaveChannel`. A failed
// compaction is logged ("autosave: compact failed") and leaves the changes
// marked unsaved: while they are, the task retries every 30 s ("autosave:
// periodic compact failed" when that fails too) until a compaction succeeds.
// The task never ends on an error; it ends when the channel is closed and
// drained, without a compaction of its own on the way out.

#include <chrono>
#include <functional>
#include <memory>

#include "app/autosave/autosave_channel.h"
#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/join_handle.h"
#include "base/sync/worker_pool.h"

namespace velumi::app {
class Project;
}

namespace velumi::app::autosave {

struct AutosaveTiming {
  std::chrono::milliseconds quiet_period{500};
  std::chrono::milliseconds retry_period{30'000};
};

using Compactor = std::function<Result<void>()>;

struct AutosaveHandles {
  AutosaveSender sender;
  sync::JoinHandle<void> task;
};

// The task's loop; returns when the channel is closed and drained.
void run(AutosaveChannel& channel, const Compactor& compact, const sync::Clock& clock,
         AutosaveTiming timing = {});

// `Project::compact` on a blocking thread of `pool`, awaited; a failed
// worker is an error like a failed compaction.
Result<void> compact_blocking(const std::shared_ptr<Project>& project, sync::WorkerPool& pool);

// Starts the task of `project` on a blocking thread of `pool`. The task
// keeps the project alive until it ends. `pool` and `clock` must outlive it.
AutosaveHandles spawn(std::shared_ptr<Project> project, sync::WorkerPool& pool,
                      const sync::Clock& clock = sync::system_clock(), AutosaveTiming timing = {});
// As `spawn`, with any compaction (tests count them).
AutosaveHandles spawn_with(Compactor compact, sync::WorkerPool& pool, const sync::Clock& clock,
                           AutosaveTiming timing = {});

}  // namespace velumi::app::autosave
