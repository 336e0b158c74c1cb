#include "app/app.h"

#include "ai/account_id.h"
#include "app/archive/project_archive.h"
#include "app/project/project_folders.h"
#include "app/project/project_staging.h"
#include "app/project/project_target.h"
#include "base/log/log.h"
#include "base/time/uuid.h"

namespace velumi::app {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// `error` with every path under `folder` written relative to it, and the
// folder itself as "the archive".
Error within_folder(const Error& error, const std::filesystem::path& folder) {
  Error out;
  for (std::string message : error.chain()) {
    replace_all(message, folder.string() + "/", "");
    replace_all(message, folder.string(), "the archive");
    out = out.chain().empty() ? Error(std::move(message)) : std::move(out).caused_by(std::move(message));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<App>> App::create(config::AppConfig config, std::shared_ptr<runtime::RuntimeManager> runtime,
                                         bool force_cpu, AppServices services, std::string version,
                                         AppSubsystems subsystems, AppRuntimeOptions options) {
  std::shared_ptr<sync::WorkerPool> pool = options.pool ? std::move(options.pool) : std::make_shared<sync::WorkerPool>();
  std::shared_ptr<LlmManager> llm = VELUMI_TRY_VALUE(subsystems.make_llm(runtime, force_cpu, pool));
  std::shared_ptr<CodexService> codex = VELUMI_TRY_VALUE(subsystems.make_codex(runtime));
  std::shared_ptr<FontBook> fonts = VELUMI_TRY_VALUE(subsystems.make_fonts());

  std::shared_ptr<App> app(new App());
  app->config_.store(std::make_shared<const config::AppConfig>(std::move(config)));
  app->runtime_ = std::move(runtime);
  app->engines_ = std::make_shared<Engines>();
  app->page_work_ = std::make_unique<pipeline::PageWorkBudget>(
      options.page_work_bytes ? options.page_work_bytes : pipeline::default_page_work_budget());
  app->jobs_ = std::move(services.jobs);
  app->downloads_ = std::move(services.downloads);
  app->bus_ = std::move(services.bus);
  app->codex_ = std::move(codex);
  app->llm_ = std::move(llm);
  app->fonts_ = std::move(fonts);
  app->version_ = std::move(version);
  app->force_cpu_ = force_cpu;
  app->pool_ = std::move(pool);
  app->clock_ = options.clock ? options.clock : &sync::system_clock();
  app->autosave_timing_ = options.autosave_timing;
  // What an earlier run left half-made or half-deleted (a crash, a kill).
  if (const auto& data_dir = app->config()->data.path; !data_dir.empty()) projects::remove_stale_staging(data_dir);
  return app;
}

App::~App() {
  forwarder_stop_.cancel();
  codex_stop_.cancel();
  // Dropping the sender closes the channel; the pool, destroyed after,
  // waits for the task to drain it and end.
  autosave_.reset();
}

Result<std::uint64_t> App::apply(core::Op op) {
  std::shared_ptr<Project> project = project_.load();
  if (!project) return fail(Error(std::string(kNoProjectOpen)));
  std::uint64_t epoch = VELUMI_TRY_VALUE(project->apply(std::move(op)));
  note_project_changed(*project);
  return epoch;
}

void App::note_project_changed(const Project& project) const {
  if (project_.load().get() != &project) return;
  std::optional<autosave::AutosaveSender> sender;
  if (std::unique_lock lock(autosave_mutex_, std::try_to_lock); lock.owns_lock() && autosave_)
    sender = autosave_->sender;
  // A full or closed channel drops the signal: the queued ones (or the
  // close) compact this change as well.
  if (sender) sender->try_send(autosave::AutosaveSignal::Changed);
}

namespace {

// The epoch after a history move of the open project, none when there was nothing to move.
using ProjectHistoryMove = Result<std::optional<store::HistoryStep>> (Project::*)();

Result<std::optional<std::uint64_t>> move_project_history(const std::shared_ptr<Project>& project,
                                                          ProjectHistoryMove move) {
  if (!project) return fail(Error(std::string(kNoProjectOpen)));
  auto step = VELUMI_TRY_VALUE(((*project).*move)());
  if (!step) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(step->seq);
}

}  // namespace

Result<std::optional<std::uint64_t>> App::undo() { return move_project_history(project_.load(), &Project::undo); }
Result<std::optional<std::uint64_t>> App::redo() { return move_project_history(project_.load(), &Project::redo); }
Result<std::optional<std::uint64_t>> App::undo_step() {
  return move_project_history(project_.load(), &Project::undo_step);
}
Result<std::optional<std::uint64_t>> App::redo_step() {
  return move_project_history(project_.load(), &Project::redo_step);
}

Result<void> App::close_project() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  return close_project_locked();
}

Result<void> App::close_project_locked() {
  std::shared_ptr<Project> project = project_.exchange(nullptr);
  if (!project) return {};
  // Routes that start jobs find the slot empty from here on, and a job that
  // loaded the project just before cannot join any more. The running ones
  // are stopped, as Stop would: one waiting on a model download or deep in
  // a large inpaint would otherwise hold the close for minutes.
  project->jobs().close();
  project->jobs().cancel_all();
  project->jobs().wait_until_none();
  {
    std::lock_guard lock(autosave_mutex_);
    if (autosave_) {
      autosave::AutosaveHandles handles = std::move(*autosave_);
      autosave_.reset();
      handles.sender.send(autosave::AutosaveSignal::Flush);
      handles.sender.reset();
      // A task that failed is of no consequence: the compaction below
      // still runs.
      (void)handles.task.join();
    }
  }
  VELUMI_TRY(autosave::compact_blocking(project, *pool_));
  return {};
}

Result<std::shared_ptr<Project>> App::open_project(const std::filesystem::path& dir, std::optional<std::string> name) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  // A target that cannot be opened (or created) leaves the open project open.
  VELUMI_TRY(check_project_target(dir, name.has_value()));
  VELUMI_TRY(close_project_locked());
  return publish_locked(dir, std::move(name));
}

Result<std::shared_ptr<Project>> App::publish_locked(const std::filesystem::path& dir,
                                                     std::optional<std::string> name) {
  std::shared_ptr<Project> project =
      VELUMI_TRY_VALUE(name ? Project::create(dir, *name) : Project::open(dir));
  project_.store(project);
  autosave::AutosaveHandles handles = autosave::spawn(project, *pool_, *clock_, autosave_timing_);
  std::optional<autosave::AutosaveHandles> previous;
  {
    std::lock_guard lock(autosave_mutex_);
    previous = std::exchange(autosave_, std::move(handles));
  }
  // Under the lifecycle lock no other project's handles can be here; if
  // there were, dropping their sender would end their task.
  previous.reset();
  return project;
}

Result<std::shared_ptr<Project>> App::open_managed_project(const std::filesystem::path& data_dir, std::string_view id) {
  std::filesystem::path dir = VELUMI_TRY_VALUE(projects::resolve_project_dir(data_dir, id));
  return open_project(dir);
}

Result<std::shared_ptr<Project>> App::create_managed_project(const std::filesystem::path& data_dir,
                                                             std::string_view name) {
  projects::StagingDir staging = VELUMI_TRY_VALUE(projects::StagingDir::create(data_dir));
  const std::filesystem::path made = staging.path() / "project";
  // Made whole, then let go: it opens again from its place in the root.
  VELUMI_TRY(Project::create(made, name));
  std::lock_guard lifecycle(lifecycle_mutex_);
  VELUMI_TRY(close_project_locked());
  std::filesystem::path dir = VELUMI_TRY_VALUE(projects::claim_project_dir(data_dir, name, made));
  return publish_locked(dir, std::nullopt);
}

std::expected<std::shared_ptr<Project>, archive::ImportFailure> App::import_project(
    const std::filesystem::path& data_dir, std::span<const std::uint8_t> archive) {
  const auto store_fault = [](Error error) {
    return std::unexpected(archive::ImportFailure{archive::ImportFault::store, std::move(error)});
  };
  auto staging = projects::StagingDir::create(data_dir);
  if (!staging) return store_fault(staging.error());
  const std::filesystem::path made = staging->path() / "project";
  // The staging folder is the server's business: messages name the
  // archive's entries by their names in it.
  const auto in_archive_terms = [&](archive::ImportFailure failure) {
    failure.error = within_folder(failure.error, made);
    return std::unexpected(std::move(failure));
  };
  if (auto unpacked = archive::import_project(archive, made); !unpacked) return in_archive_terms(unpacked.error());
  // The archive must hold a project that opens (a manifest or a snapshot,
  // a log that replays) before the open project is given up for it.
  if (auto check = Project::open(made); !check)
    return in_archive_terms({archive::ImportFault::archive,
                             Error("failed to open the imported project").caused_by(check.error())});
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (auto closed = close_project_locked(); !closed) return store_fault(closed.error());
  auto dir = projects::claim_project_dir(data_dir, "imported", made);
  if (!dir) return store_fault(dir.error());
  auto published = publish_locked(*dir, std::nullopt);
  if (!published) return store_fault(published.error());
  return *published;
}

Result<void> App::delete_project(const std::filesystem::path& dir) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (std::shared_ptr<Project> open = project_.load()) {
    std::error_code ec;
    if (open->dir() == dir || std::filesystem::equivalent(open->dir(), dir, ec)) {
      open.reset();
      VELUMI_TRY(close_project_locked());
    }
  }
  return projects::remove_project_dir(dir);
}

Result<CodexDeviceLogin> App::codex_sign_in(const sync::CancellationToken& caller) {
  std::shared_ptr<CodexService> codex = codex_;
  ai::DeviceAuthorization authorization = VELUMI_TRY_VALUE(ai::start_device_login(codex->client(), caller));
  std::string login_id = Uuid::random_v4().to_string();
  sync::CancellationToken stop = codex->begin_login(login_id, codex_stop_);
  CodexDeviceLogin started{login_id, authorization.verification_url, authorization.user_code,
                           static_cast<std::uint64_t>(authorization.interval.count()),
                           static_cast<std::uint64_t>(codex->client().config().device_code_timeout.count())};
  // Detached: the attempt records its own outcome. The task holds the
  // service, never the application object.
  (void)pool_->spawn_blocking([codex, authorization = std::move(authorization), login_id = std::move(login_id),
                               clock = clock_, stop = std::move(stop)] {
    ai::run_codex_device_login(codex->client(), authorization, login_id, codex->attempts(), *clock, stop);
  });
  return started;
}

Result<CodexAuthStatus> App::codex_auth_status() const {
  // Unconfigured, nobody can be signed in: the credential store is not
  // asked about an account that cannot exist, and only signing in and
  // generating name the missing setting.
  if (!codex_->client().config().check()) return CodexAuthStatus{};
  auto tokens = codex_->client().token_store().load();
  if (!tokens) return fail(tokens.error().to_error());
  CodexAuthStatus status;
  status.signed_in = tokens->has_value();
  if (*tokens) status.account_id = ai::account_id(**tokens, codex_->client().config().namespace_claim);
  if (auto latest = codex_->attempts().latest())
    status.login = CodexDeviceLoginStatus{std::move(latest->first), latest->second.status,
                                          std::move(latest->second.account_id), std::move(latest->second.error)};
  return status;
}

Result<void> App::codex_sign_out() {
  if (!codex_->client().config().check()) return {};  // nobody can be signed in
  if (auto cleared = codex_->client().token_store().clear(); !cleared) return fail(cleared.error().to_error());
  return {};
}

void App::spawn_llm_event_forwarder() {
  auto states = llm_->subscribe();
  // The handle is dropped: the task runs on its own until the channel
  // closes or the application object goes.
  (void)pool_->spawn_blocking(
      [states = std::move(states), bus = bus_, stop = forwarder_stop_]() mutable {
        forward_llm_events(std::move(states), *bus, stop);
      });
}

void forward_llm_events(sync::Subscriber<LlmState> states, EventBus& bus, const sync::CancellationToken& stop) {
  for (;;) {
    sync::Polled<LlmState> received = states.recv(stop);
    if (std::holds_alternative<sync::Closed>(received) || std::holds_alternative<sync::Empty>(received)) return;
    if (auto* lag = std::get_if<sync::Lagged>(&received)) {
      // States are snapshots: the next one received is current again.
      log::warn("velumi_app::llm", "language-model state forwarder lagged", {{"missed", lag->missed}});
      continue;
    }
    const LlmState& state = std::get<LlmState>(received);
    switch (state.status) {
      case LlmStateStatus::empty:
        bus.publish(events::LlmUnloaded{});
        break;
      case LlmStateStatus::loading:
        if (state.target) bus.publish(events::LlmLoading{*state.target});
        break;
      case LlmStateStatus::ready:
        if (state.target) bus.publish(events::LlmLoaded{*state.target});
        break;
      case LlmStateStatus::failed:
        bus.publish(events::LlmFailed{state.target, state.error});
        break;
    }
  }
}

}  // namespace velumi::app
