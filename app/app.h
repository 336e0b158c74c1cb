#pragma once
// The one application object of the process: the services every request
// needs (configuration, runtime, language model, fonts, account service,
// loaded engines, the event bus and the job and download registries) and
// the slot of the one open project with its autosave task.
//
// Edits of the open project go through `apply`, `undo` and `redo`; `apply`
// also tells the autosave there is something to save (never waiting for
// it). Creating, importing, opening, closing and deleting projects are
// serialised on one lifecycle lock, so the project slot and the autosave
// handles always belong together, and the open project's directory is
// never deleted under it. Projects are made in a staging folder and moved
// into the projects root only when they open, and deleted by moving them
// out first (project_staging.h): nothing half-made or half-deleted is ever
// listed.
//
// Paths: `open_project` takes any directory, for the desktop user who picks
// one. Callers holding outside input (HTTP routes, MCP tools) use
// `open_managed_project`, the checked entry, which takes a project
// identifier and resolves it inside the projects root of the data directory.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "app/archive/project_archive.h"
#include "app/autosave/autosave.h"
#include "app/config/app_config.h"
#include "app/events/app_services.h"
#include "app/pipeline/engine/engine.h"
#include "app/pipeline/engine/engine_load.h"
#include "app/pipeline/job/page_work_budget.h"
#include "app/project/project.h"
#include "app/services/app_subsystems.h"
#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/worker_pool.h"
#include "core/op/op.h"

namespace velumi::app {

// How the application object runs its background work; tests put a
// `ManualClock` and short periods here.
struct AppRuntimeOptions {
  std::shared_ptr<sync::WorkerPool> pool;  // made when null
  const sync::Clock* clock = &sync::system_clock();
  autosave::AutosaveTiming autosave_timing;
  // The memory engine runs on whole pages may hold at once; 0 takes
  // `pipeline::default_page_work_budget()`.
  std::uint64_t page_work_bytes = 0;
};

// The failure of apply, undo and redo when no project is open.
inline constexpr std::string_view kNoProjectOpen = "no project open";

class App {
 public:
  static Result<std::shared_ptr<App>> create(config::AppConfig config, std::shared_ptr<runtime::RuntimeManager> runtime,
                                             bool force_cpu, AppServices services, std::string version,
                                             AppSubsystems subsystems = {}, AppRuntimeOptions options = {});
  ~App();

  // The open project, or null; held for one request, it stays valid even
  // when the project is closed meanwhile. A lock-free load.
  std::shared_ptr<Project> current_project() const { return project_.load(); }

  Result<std::uint64_t> apply(core::Op op);
  // For work that applies to a project it holds (pipeline jobs): tells the
  // autosave of a change when `project` is still the open one.
  void note_project_changed(const Project& project) const;
  Result<std::optional<std::uint64_t>> undo();
  Result<std::optional<std::uint64_t>> redo();
  // A whole step of the user: an edit together with the changes that
  // joined it (its automatic render); the epoch after the last entry.
  Result<std::optional<std::uint64_t>> undo_step();
  Result<std::optional<std::uint64_t>> redo_step();

  // Closes the open project, then creates (with a name) or opens `dir`.
  Result<std::shared_ptr<Project>> open_project(const std::filesystem::path& dir,
                                                std::optional<std::string> name = std::nullopt);
  // The checked entry for outside callers: the project `id` names in the
  // projects root of `data_dir` (`projects::resolve_project_dir`).
  Result<std::shared_ptr<Project>> open_managed_project(const std::filesystem::path& data_dir, std::string_view id);
  // Stops the jobs working on the open project (they joined its `jobs()`;
  // none joins once the close began) and waits until they have let go, then
  // flushes and ends the autosave task, compacts once more and lets go: what
  // the jobs applied before they stopped is in the snapshot, and the project
  // opens again at once.
  Result<void> close_project();

  // Creates a project called `name` in a fresh directory of the projects
  // root of `data_dir` and opens it in place of the open one.
  Result<std::shared_ptr<Project>> create_managed_project(const std::filesystem::path& data_dir,
                                                          std::string_view name);
  // Unpacks a project archive into a fresh directory ("imported.vlmproj",
  // "imported-1.vlmproj", ...) and opens it. The open project is closed
  // only once the archive has opened as a project; a refused archive leaves
  // nothing behind. The failure says whose fault it is; its messages name
  // the archive's entries by their names in the archive, not by where they
  // were unpacked.
  std::expected<std::shared_ptr<Project>, archive::ImportFailure> import_project(
      const std::filesystem::path& data_dir, std::span<const std::uint8_t> archive);
  // Deletes the project directory `dir`, closing it first when it is the
  // open one: its jobs are cancelled and waited for, so nothing writes to
  // the directory afterwards. A directory already gone counts as deleted.
  Result<void> delete_project(const std::filesystem::path& dir);

  // Starts the task that turns language-model states into events.
  void spawn_llm_event_forwarder();

  std::shared_ptr<const config::AppConfig> config() const { return config_.load(); }
  void replace_config(config::AppConfig config) {
    config_.store(std::make_shared<const config::AppConfig>(std::move(config)));
  }

  const std::shared_ptr<runtime::RuntimeManager>& runtime() const { return runtime_; }
  const std::shared_ptr<EventBus>& bus() const { return bus_; }
  const std::shared_ptr<JobRegistry>& jobs() const { return jobs_; }
  const std::shared_ptr<DownloadRegistry>& downloads() const { return downloads_; }
  const std::shared_ptr<LlmManager>& llm() const { return llm_; }
  const std::shared_ptr<FontBook>& fonts() const { return fonts_; }
  const std::shared_ptr<CodexService>& codex() const { return codex_; }

  // Device-code sign-in to the image-generation service: asks for a user
  // code, records a pending attempt as the latest, and leaves the polling
  // to a task on the pool, which sleeps on the application's clock and
  // records the attempt's outcome. Nothing is recorded when the user code
  // cannot be had. An earlier pending attempt goes on under its own id.
  // Cancelling `caller` (the client that asked has gone) ends the user-code
  // request at once.
  Result<CodexDeviceLogin> codex_sign_in(const sync::CancellationToken& caller = {});
  // Whether account tokens are stored (and their account), with the latest
  // attempt.
  Result<CodexAuthStatus> codex_auth_status() const;
  // Deletes the stored tokens; attempts and running polls are left alone.
  Result<void> codex_sign_out();
  const std::string& version() const { return version_; }
  // The CPU-only setting of the command line: engines build their models for the CPU.
  bool force_cpu() const { return force_cpu_; }
  sync::WorkerPool& pool() const { return *pool_; }

  // Loaded engines by id; the pipeline reads under the shared lock and
  // inserts under the exclusive one.
  struct Engines {
    std::shared_mutex mutex;
    std::map<std::string, std::shared_ptr<pipeline::Engine>, std::less<>> by_id;
    // The loads under way, which later callers wait on instead of loading
    // again (see engine_cache.h).
    std::map<std::string, std::shared_ptr<pipeline::EngineLoad>, std::less<>> loading;
  };
  Engines& engines() const { return *engines_; }
  // Shared by every pipeline job (see page_work_budget.h).
  pipeline::PageWorkBudget& page_work() const { return *page_work_; }

 private:
  App() = default;
  // Cancels the jobs still working on the open project and waits until they
  // are gone, then closes it.
  Result<void> close_project_locked();
  // Opens (or with a name, creates) `dir` and starts its autosave; the
  // slot must be empty and the lifecycle lock held.
  Result<std::shared_ptr<Project>> publish_locked(const std::filesystem::path& dir, std::optional<std::string> name);

  std::atomic<std::shared_ptr<const config::AppConfig>> config_;
  std::shared_ptr<runtime::RuntimeManager> runtime_;
  std::shared_ptr<Engines> engines_;
  std::unique_ptr<pipeline::PageWorkBudget> page_work_;
  std::atomic<std::shared_ptr<Project>> project_;
  std::shared_ptr<JobRegistry> jobs_;
  std::shared_ptr<DownloadRegistry> downloads_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<CodexService> codex_;
  std::shared_ptr<LlmManager> llm_;
  std::shared_ptr<FontBook> fonts_;
  std::string version_;
  bool force_cpu_ = false;
  std::shared_ptr<sync::WorkerPool> pool_;
  const sync::Clock* clock_ = nullptr;
  autosave::AutosaveTiming autosave_timing_;

  // Held for the whole of an open or a close.
  std::mutex lifecycle_mutex_;
  // Only tried by `apply`; taken (waiting) by open and close.
  mutable std::mutex autosave_mutex_;
  std::optional<autosave::AutosaveHandles> autosave_;

  // Ends the language-model forwarder when the application object goes.
  sync::CancellationToken forwarder_stop_;
  // Ends the waits of sign-in polls when the application object goes, so
  // that the pool's shutdown does not wait out their time-out.
  sync::CancellationToken codex_stop_;
};

// Publishes the event of each language-model state: "empty" → llmUnloaded,
// "loading"/"ready" with a target → llmLoading/llmLoaded, "failed" →
// llmFailed; nothing for loading or ready without a target. A lag is
// logged and the forwarding goes on; returns when the channel closes.
void forward_llm_events(sync::Subscriber<LlmState> states, EventBus& bus,
                        const sync::CancellationToken& stop = sync::CancellationToken());

}  // namespace velumi::app
