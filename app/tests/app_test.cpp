// The application object end to end: edits, undo and redo through the open
// project, opening and closing with the autosave, and language-model events.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/archive/project_archive.h"
#include "app/store/history_log.h"
#include "app/store/snapshot_file.h"
#include "app/tests/support/project_test_support.h"
#include "base/tests/sync_test_support.h"
#include "base/log/log.h"

namespace velumi::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velumi::app::testing;

// The app lives in a test's body and the fixture's members outlive it, so the clock pointer it is
// given stays valid while it runs.
class AppTest : public ::testing::Test {
 protected:
  std::shared_ptr<App> make_app(AppSubsystems subsystems = {}) {
    config::AppConfig config;
    config.data.path = scratch_.path();
    auto app = App::create(std::move(config), nullptr, false, AppServices::create(), "9.9.9", std::move(subsystems),
                           AppRuntimeOptions{.pool = nullptr, .clock = &clock_, .autosave_timing = {}});
    EXPECT_TRUE(app) << app.error().to_string();
    return *app;
  }

  std::uintmax_t log_size(const fs::path& dir) { return fs::file_size(dir / "history.log"); }

  // Moves the manual clock on until the autosave has compacted `dir`'s log,
  // however long the task takes to run on a loaded machine.
  bool advance_until_compacted(const fs::path& dir) {
    // Each poll moves the clock a little and then looks at the log, since a single step could come
    // before the task has begun to sleep. Size 0 proves a whole compaction, because the log is
    // emptied after the snapshot is written.
    return sync::testing::eventually([&] {
      clock_.advance(500ms);
      return log_size(dir) == 0;
    });
  }

  ScratchDir scratch_;
  sync::ManualClock clock_;
};

TEST_F(AppTest, NothingOpen) {
  auto app = make_app();
  EXPECT_EQ(app->current_project(), nullptr);
  EXPECT_EQ(app->apply(rename_op("x")).error().to_string(), "no project open");
  EXPECT_EQ(app->undo().error().to_string(), "no project open");
  EXPECT_EQ(app->redo().error().to_string(), "no project open");
  EXPECT_TRUE(app->close_project());
  EXPECT_EQ(app->version(), "9.9.9");
  EXPECT_EQ(app->config()->data.path, scratch_.path());
}

TEST_F(AppTest, EditUndoRedoCloseReopenGivesTheSameSceneAndEpoch) {
  auto app = make_app();
  fs::path dir = scratch_.path() / "e2e.vlmproj";
  auto opened = app->open_project(dir, "End to end");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(app->current_project(), *opened);
  // Nothing to undo is a success without a value, not an error, and it takes no number: the first
  // edit after it is 1.
  EXPECT_EQ(*app->undo(), std::nullopt);
  EXPECT_EQ(*app->apply(add_page_op(1, 0)), 1u);
  EXPECT_EQ(*app->apply(add_page_op(2, 1)), 2u);
  EXPECT_EQ(*app->apply(rename_op("Renamed")), 3u);
  // Undo and redo are changes of their own and take new numbers instead of going back: three edits
  // give 1 to 3, two undos 4 and 5, two redos 6 and 7. A third redo has nothing left.
  EXPECT_EQ(*app->undo(), 4u);
  EXPECT_EQ(*app->undo(), 5u);
  EXPECT_EQ(*app->redo(), 6u);
  EXPECT_EQ(*app->redo(), 7u);
  EXPECT_EQ(*app->redo(), std::nullopt);
  EXPECT_FALSE(app->apply(add_page_op(1, 0)));  // a duplicate page is refused
  core::Scene scene = (*opened)->scene();
  EXPECT_EQ(scene.project.name, "Renamed");
  EXPECT_EQ(scene.pages.size(), 2u);
  // The test gives up its own reference before the close, so that the expired weak pointer shows
  // the application let go of the last one.
  std::weak_ptr<Project> weak = *opened;
  opened->reset();

  ASSERT_TRUE(app->close_project());
  EXPECT_TRUE(weak.expired()) << weak.use_count();
  EXPECT_EQ(app->current_project(), nullptr);
  EXPECT_EQ(log_size(dir), 0u);  // compacted on close
  EXPECT_TRUE(fs::exists(dir / "scene.bin"));

  auto reopened = app->open_project(dir);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->scene(), scene);
  // The log was emptied on close, so replay cannot supply this 7; it has to come back with the
  // snapshot. It also shows that the refused duplicate page used up no number.
  EXPECT_EQ((*reopened)->epoch(), 7u);
}

TEST_F(AppTest, AutosaveCompactsAfterTheQuietPeriod) {
  auto app = make_app();
  fs::path dir = scratch_.path() / "auto.vlmproj";
  ASSERT_TRUE(app->open_project(dir, "Auto"));
  ASSERT_TRUE(app->apply(add_page_op(1, 0)));
  // The clock has not moved since the edit, so the autosave cannot have compacted yet and the
  // frame is still there.
  EXPECT_GT(log_size(dir), 0u);
  // The task sleeps on the manual clock; advance until it has compacted.
  EXPECT_TRUE(advance_until_compacted(dir));
}

// Work that applies to the project it holds (a pipeline job) tells the
// application, and the autosave compacts that change too.
TEST_F(AppTest, ChangesMadeThroughAHeldProjectReachTheAutosave) {
  auto app = make_app();
  fs::path dir = scratch_.path() / "held.vlmproj";
  auto project = app->open_project(dir, "Held");
  ASSERT_TRUE(project);
  // This edit goes round `app->apply`, so the application has to be told of it by the note on the
  // next line.
  ASSERT_TRUE((*project)->apply(add_page_op(1, 0)));
  app->note_project_changed(**project);
  EXPECT_TRUE(advance_until_compacted(dir));
}

TEST_F(AppTest, OpeningAnotherProjectClosesTheFirstAndAHolderKeepsItsLock) {
  auto app = make_app();
  fs::path first = scratch_.path() / "first.vlmproj";
  ASSERT_TRUE(app->open_project(first, "First"));
  std::shared_ptr<Project> held = app->current_project();
  ASSERT_TRUE(app->apply(add_page_op(1, 0)));

  auto second = app->open_project(scratch_.path() / "second.vlmproj", "Second");
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(app->current_project()->scene().project.name, "Second");
  EXPECT_EQ(log_size(first), 0u);

  // The request that loaded the first project keeps working on it.
  EXPECT_TRUE(held->apply(add_page_op(2, 1)));
  // The folder's lock goes with the last owner of the project, not with the application's close: a
  // second open fails while `held` lives and works once it is reset.
  EXPECT_FALSE(Project::open(first));
  held.reset();
  EXPECT_TRUE(Project::open(first));
}

TEST_F(AppTest, ATargetThatCannotBeOpenedLeavesTheOpenProjectOpen) {
  auto app = make_app();
  fs::path first = scratch_.path() / "first.vlmproj";
  ASSERT_TRUE(app->open_project(first, "First"));
  fs::create_directories(scratch_.path() / "bare");
  struct Row {
    fs::path dir;
    std::optional<std::string> name;
    std::string message;
  };
  // Without a name an existing project is opened; with one a new project is created, which needs
  // an empty directory, so naming `first` again fails. Each target is refused before the open
  // project is closed.
  const Row rows[] = {
      {scratch_.path() / "missing", std::nullopt, "not a project directory: " + (scratch_.path() / "missing").string()},
      {scratch_.path() / "bare", std::nullopt,
       "missing project.toml at " + (scratch_.path() / "bare" / "project.toml").string()},
      {first, "Again", "project directory not empty: " + first.string()},
  };
  for (const Row& row : rows) {
    auto opened = app->open_project(row.dir, row.name);
    ASSERT_FALSE(opened) << row.dir;
    EXPECT_EQ(opened.error().message(), row.message);
    ASSERT_NE(app->current_project(), nullptr) << row.dir;
    EXPECT_EQ(app->current_project()->dir(), first);
  }
  EXPECT_TRUE(fs::is_empty(scratch_.path() / "bare"));
  EXPECT_FALSE(fs::exists(scratch_.path() / "missing"));
  // Still open, and still editable.
  EXPECT_TRUE(app->apply(add_page_op(1, 0)));
}

TEST_F(AppTest, FailedCompactionOnCloseLeavesNothingOpen) {
  auto app = make_app();
  fs::path first = scratch_.path() / "first.vlmproj";
  ASSERT_TRUE(app->open_project(first, "First"));
  ASSERT_TRUE(app->apply(add_page_op(1, 0)));
  // A directory in the way of the snapshot's rename.
  write_text(first / "scene.bin" / "blocker", "x");
  // A file cannot be renamed over a directory, so the snapshot fails. The log is emptied only
  // after a written snapshot, which is what keeps the edit.
  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);

  fs::path second = scratch_.path() / "second.vlmproj";
  auto opened = app->open_project(second, "Second");
  // The old project is closed first. When that close fails, the new one is not created and the old
  // one is not put back.
  ASSERT_FALSE(opened);
  EXPECT_EQ(app->current_project(), nullptr);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(sink->contains(log::Level::error, "autosave: compact failed"));
  // The change is still in the log, replayed at the next open.
  fs::remove_all(first / "scene.bin");
  // With the blocking directory gone there is no snapshot at all, so the one page can only come
  // from replaying the log.
  auto again = app->open_project(first);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)->scene().pages.size(), 1u);
}

TEST_F(AppTest, ManagedOpenResolvesIdentifiersInsideTheProjectsRoot) {
  auto app = make_app();
  fs::path inside = scratch_.path() / "projects" / "secret.vlmproj";
  // The created project is a temporary that ends with this statement and frees its lock; otherwise
  // the open below would be refused.
  ASSERT_TRUE(Project::create(inside, "Secret"));
  // The part of `../secret` that leads upwards is dropped, not refused, and the rest is looked up
  // under `projects`. `!!` leaves no usable identifier.
  auto opened = app->open_managed_project(scratch_.path(), "../secret");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ((*opened)->dir(), inside);
  EXPECT_EQ(app->open_managed_project(scratch_.path(), "!!").error().to_string(), "invalid project id: !!");
}

// Pages that break an invariant can come in through an archive (its
// snapshot is read unchecked) or a log an older build wrote; removing such
// a page must stay undoable, and the log must replay.
TEST_F(AppTest, PagesThatBreakAnInvariantComeBackByUndoRedoAndReplay) {
  using namespace velumi::core::testing;
  const core::Page in_snapshot =
      page_with(pid(1), {image_node(nid(1), core::ImageRole::source), image_node(nid(2), core::ImageRole::source)});
  const core::Page in_log =
      page_with(pid(2), {mask_node(nid(3), core::MaskRole::segment), mask_node(nid(4), core::MaskRole::segment)});
  const fs::path source = scratch_.path() / "elsewhere" / "old.vlmproj";
  {
    auto made = Project::create(source, "Old");
    ASSERT_TRUE(made) << made.error().to_string();
  }
  // Number 0 makes replay take frame 1 below. Stamped 1, the snapshot would count as holding that
  // frame, replay would skip it and the import would show one page instead of two.
  ASSERT_TRUE(store::write_snapshot(source / "scene.bin", 0, scene_with({in_snapshot})));
  {
    auto log = store::HistoryLog::open(source / "history.log");
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(1, core::Op::AddPage{in_log, 1}));
  }
  auto archive = archive::export_project(source);
  ASSERT_TRUE(archive) << archive.error().to_string();

  auto app = make_app();
  auto imported = app->import_project(scratch_.path(), *archive);
  ASSERT_TRUE(imported) << imported.error().error.to_string();
  ASSERT_EQ((*imported)->scene().pages.size(), 2u);
  // `imported` is another owner of the project. Kept, it would hold the folder's lock past the
  // close, and the reopen at the end would fail.
  imported->reset();
  for (const core::Page& page : {in_snapshot, in_log}) {
    const std::size_t at = *app->current_project()->scene().pages.index_of(page.id);
    // The op carries an empty page and index 0, so undo cannot rely on these: the page and its
    // place must be recorded when the removal runs. The second page shows it, as it sits at 1 and
    // has to return there.
    ASSERT_TRUE(app->apply(core::Op::RemovePage{page.id, {}, 0}));
    ASSERT_TRUE(app->undo()) << page.name;
    EXPECT_EQ(*app->current_project()->scene().page(page.id), page);
    EXPECT_EQ(*app->current_project()->scene().pages.index_of(page.id), at);
    ASSERT_TRUE(app->redo());
    EXPECT_EQ(app->current_project()->scene().page(page.id), nullptr);
    // The loop ends on an undo, so that both pages are in place for the last comparison.
    ASSERT_TRUE(app->undo());
  }
  // A fresh page that breaks one is still refused.
  EXPECT_FALSE(app->apply(core::Op::AddPage{page_with(pid(3), {image_node(nid(5), core::ImageRole::source),
                                                                 image_node(nid(6), core::ImageRole::source)}),
                                            0}));
  const core::Scene scene = app->current_project()->scene();
  const fs::path dir = app->current_project()->dir();
  ASSERT_TRUE(app->close_project());
  auto reopened = app->open_project(dir);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->scene(), scene);
}

TEST_F(AppTest, SubsystemFailuresAreReturned) {
  AppSubsystems failing_fonts;
  // A factory's error stops `App::create` and comes back as it was, with no context put before it.
  failing_fonts.make_fonts = []() -> Result<std::shared_ptr<FontBook>> { return fail("no fonts"); };
  auto app = App::create({}, nullptr, false, AppServices::create(), "v", failing_fonts);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().to_string(), "no fonts");
}

LlmTarget target(std::string id) { return LlmTarget{LlmTargetKind::local, std::move(id), std::nullopt}; }

TEST_F(AppTest, LanguageModelStatesBecomeEvents) {
  auto bus = EventBus::create(256);
  auto events = bus->subscribe();
  sync::Broadcast<LlmState> states(kLlmStateChannelCapacity);
  auto receiver = states.subscribe();
  using S = LlmStateStatus;
  // Seven states give five events: loading and ready say nothing without a target, failed is
  // reported with or without one, and empty becomes an unload although it carries a target here.
  std::vector<LlmState> sent = {
      {S::loading, std::nullopt, std::nullopt}, {S::loading, target("m"), std::nullopt},
      {S::ready, std::nullopt, std::nullopt},   {S::ready, target("m"), std::nullopt},
      {S::failed, std::nullopt, "boom"},        {S::failed, target("m"), "bad"},
      {S::empty, target("m"), std::nullopt},
  };
  for (const auto& s : sent) states.send(s);
  // The forwarder runs on this thread and returns once the channel is closed and drained; left
  // open, it would go on waiting.
  states.close();
  forward_llm_events(receiver, *bus);
  std::vector<AppEvent> expected = {
      events::LlmLoading{target("m")},       events::LlmLoaded{target("m")},
      events::LlmFailed{std::nullopt, "boom"}, events::LlmFailed{target("m"), "bad"},
      events::LlmUnloaded{},
  };
  std::vector<AppEvent> published;
  for (auto got = events.try_recv(); std::holds_alternative<BusItem>(got); got = events.try_recv())
    published.push_back(std::get<BusItem>(got).second);
  EXPECT_EQ(published, expected);
}

TEST_F(AppTest, ManagerStatesReachTheBusThroughTheForwarder) {
  std::shared_ptr<LlmManager> llm;
  AppSubsystems subsystems;
  subsystems.make_llm = [&](const auto&, bool, const auto& pool) -> Result<std::shared_ptr<LlmManager>> {
    llm = std::make_shared<LlmManager>(LlmManager::LocalModelLoader{}, pool);
    return llm;
  };
  auto app = make_app(subsystems);
  // Subscribed before the forwarder starts, so that no event can pass unseen.
  auto events = app->bus()->subscribe();
  app->spawn_llm_event_forwarder();
  ASSERT_EQ(app->llm(), llm);
  // Without a loader the load fails; both states become events, then the unload.
  llm->start_local_load(llm::LocalModel::qwen3_5_0_8b).join();
  // The load was joined first; otherwise the unload could overtake it and the order of events
  // would be open.
  llm->unload();
  const LlmTarget qwen = target("qwen3.5-0.8b");
  std::vector<AppEvent> expected = {events::LlmLoading{qwen},
                                    events::LlmFailed{qwen, "local models are not available"}, events::LlmUnloaded{}};
  for (const AppEvent& want : expected) {
    auto got = events.recv_for(5s);
    ASSERT_TRUE(std::holds_alternative<BusItem>(got));
    EXPECT_EQ(std::get<BusItem>(got).second, want);
  }
}

TEST_F(AppTest, ForwarderReportsALagAndGoesOn) {
  auto bus = EventBus::create(256);
  sync::Broadcast<LlmState> states(kLlmStateChannelCapacity);
  auto receiver = states.subscribe();
  // The channel holds 64 states: 70 sent before any is received push out the oldest six, so the
  // lag is the same on every run.
  for (int i = 0; i < 70; ++i) states.send({LlmStateStatus::ready, target(std::to_string(i)), std::nullopt});
  states.close();
  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);
  forward_llm_events(receiver, *bus);
  // States 0 to 5 were lost; 6 to 69 became events 0 to 63.
  EXPECT_EQ(bus->latest_seq(), 63u);
  auto published = bus->replay_since(0);
  // `replay_since(0)` gives what follows event 0, so the first is event 1, made from state 7 and
  // not 6.
  EXPECT_EQ(published.front().second, AppEvent(events::LlmLoaded{target("7")}));
  EXPECT_EQ(published.back().second, AppEvent(events::LlmLoaded{target("69")}));
  EXPECT_TRUE(sink->contains(log::Level::warn, "language-model state forwarder lagged"));
}

}  // namespace
}  // namespace velumi::app
