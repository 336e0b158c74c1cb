// History and its log: apply, undo and redo with the epoch, the undo bound,
// replay over every kind of damaged tail, reopening, compaction, and what a
// failed append leaves behind.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/history.h"
#include "app/store/scene_codec.h"
#include "app/store/snapshot_file.h"
#include "app/tests/support/store_samples.h"
#include "base/log/log.h"

namespace velumi::app::store {
namespace {

namespace fs = std::filesystem;
using namespace velumi::core;

// Makes fdatasync or write fail on demand.
class FailingIo : public FileIo {
 public:
  int fdatasync(int fd) override {
    if (fail_sync) {
      errno = EIO;
      return -1;
    }
    return FileIo::fdatasync(fd);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (fail_write_after >= 0) {
      // A short write, then an error: a partial frame reaches the file.
      const std::size_t n = std::min<std::size_t>(size, static_cast<std::size_t>(fail_write_after));
      if (n == 0) {
        errno = ENOSPC;
        return -1;
      }
      fail_write_after = 0;
      return FileIo::write(fd, data, n);
    }
    return FileIo::write(fd, data, size);
  }
  bool fail_sync = false;
  int fail_write_after = -1;
};

// Syncs nothing: for tests of the lists, where a thousand real syncs would
// only cost time.
class NoSyncIo : public FileIo {
 public:
  int fdatasync(int) override { return 0; }
  int fsync(int) override { return 0; }
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velumi-history-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log::set_stderr_enabled(false);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path log_path() const { return dir_ / "history.log"; }
  fs::path snapshot_path() const { return dir_ / "scene.bin"; }

  // What opening the project gives: the snapshot (or an empty scene), the
  // log replayed over it.
  struct Reopened {
    Scene scene;
    ReplayOutcome outcome;
  };
  Reopened reopen() {
    Reopened r{base_scene_, {}};
    std::uint64_t seq = 0;
    if (fs::exists(snapshot_path())) {
      SceneFile file = read_snapshot(snapshot_path()).value();
      r.scene = std::move(file.scene);
      seq = file.seq;
    }
    r.outcome = History::replay(log_path(), seq, r.scene).value();
    return r;
  }

  std::uintmax_t log_size() const { return fs::exists(log_path()) ? fs::file_size(log_path()) : 0; }

  void append_raw(const Bytes& bytes) {
    std::ofstream out(log_path(), std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  static Bytes framed(std::uint64_t seq, const Op& op) {
    Bytes body = encode_log_frame(seq, op).value();
    Bytes out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  static Op add_page(const std::string& name) {
    Page page;
    page.id = PageId::generate();
    page.name = name;
    return Op::AddPage{page, 0};
  }

  fs::path dir_;
  Scene base_scene_ = Scene::create();
};

TEST_F(HistoryTest, ApplyUndoRedoAndTheEpoch) {
  Scene scene = base_scene_;
  History history = History::open(log_path(), 0).value();
  EXPECT_EQ(history.undo(scene).value(), std::nullopt);
  EXPECT_EQ(history.redo(scene).value(), std::nullopt);
  EXPECT_EQ(history.seq(), 0u);
  EXPECT_EQ(log_size(), 0u);

  EXPECT_EQ(history.apply(scene, add_page("one")).value(), 1u);
  EXPECT_EQ(history.apply(scene, add_page("two")).value(), 2u);
  const Scene after_two = scene;
  const auto size_before_undo = log_size();
  auto undone = history.undo(scene).value();
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->seq, 3u);
  EXPECT_NE(undone->op.get_if<Op::RemovePage>(), nullptr);
  EXPECT_EQ(scene.pages.size(), 1u);
  auto redone = history.redo(scene).value();
  ASSERT_TRUE(redone);
  EXPECT_EQ(redone->seq, 4u);
  EXPECT_EQ(scene, after_two);
  EXPECT_GT(log_size(), size_before_undo);

  // Apply after undo empties redo.
  ASSERT_TRUE(history.undo(scene).value());
  ASSERT_EQ(history.apply(scene, add_page("three")).value(), 6u);
  EXPECT_EQ(history.redo(scene).value(), std::nullopt);

  // A refused operation changes nothing and writes nothing.
  const auto size = log_size();
  auto refused = history.apply(scene, Op::RemovePage{PageId::generate(), {}, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "apply op to scene");
  EXPECT_EQ(refused.error().to_string().rfind("apply op to scene: page not found: ", 0), 0u);
  EXPECT_EQ(history.seq(), 6u);
  EXPECT_EQ(log_size(), size);

  // The log is a forward record: replay gives the same scene and epoch.
  Reopened r = reopen();
  EXPECT_EQ(r.scene, scene);
  EXPECT_EQ(r.outcome.seq, 6u);
  EXPECT_FALSE(r.outcome.damaged_tail);
  History reopened = History::open(log_path(), r.outcome).value();
  EXPECT_EQ(reopened.undo(r.scene).value(), std::nullopt);
  EXPECT_EQ(reopened.redo(r.scene).value(), std::nullopt);
}

// An undo or redo the scene refuses leaves the scene, the epoch and both
// lists as they were: the step can be tried again.
TEST_F(HistoryTest, ARefusedUndoOrRedoKeepsItsStep) {
  Scene scene = base_scene_;
  History history = History::open(log_path(), 0).value();
  ASSERT_EQ(history.apply(scene, add_page("one")).value(), 1u);
  const Scene with_page = scene;
  Scene without = base_scene_;  // the page's removal is refused here
  ASSERT_FALSE(history.undo(without));
  EXPECT_EQ(without, base_scene_);
  EXPECT_EQ(history.seq(), 1u);
  ASSERT_TRUE(history.undo(scene).value());
  Scene again = with_page;  // and adding it again here
  ASSERT_FALSE(history.redo(again));
  EXPECT_EQ(again, with_page);
  EXPECT_EQ(history.seq(), 2u);
  ASSERT_TRUE(history.redo(scene).value());
  EXPECT_EQ(scene, with_page);
}

// The renders that edits set off join the step of the entry below them:
// however they interleave (an edit of page B between page A's edit and its
// render), each press undoes the renders on top and one edit, and redoes
// one edit and the renders that followed it, in the same order.
TEST_F(HistoryTest, StepsOfTheUserTakeTheRendersThatJoinedThem) {
  NoSyncIo io;
  Scene scene = base_scene_;
  History history = History::open(log_path(), 0, io).value();
  auto meta = [](const char* name) { return Op::UpdateProjectMeta{{name}, {}}; };
  EXPECT_EQ(history.undo_step(scene).value(), std::nullopt);
  // Edit 1 then its render, edit 2 then its render, edits 3 and 4, then
  // the renders of both; a render with nothing below it comes first.
  struct Entry {
    const char* name;
    StepJoin join;
  };
  const Entry entries[] = {{"lone render", StepJoin::previous_step},
                           {"edit 1", StepJoin::own_step},
                           {"render 1", StepJoin::previous_step},
                           {"edit 2", StepJoin::own_step},
                           {"render 2", StepJoin::previous_step},
                           {"edit 3", StepJoin::own_step},
                           {"edit 4", StepJoin::own_step},
                           {"render 3", StepJoin::previous_step},
                           {"render 4", StepJoin::previous_step}};
  for (const Entry& entry : entries) ASSERT_TRUE(history.apply(scene, meta(entry.name), entry.join));

  struct Press {
    bool undo;
    const char* shows;  // the project name afterwards
    std::uint64_t seq;
  };
  const Press presses[] = {{true, "edit 3", 12},  {true, "render 2", 13}, {true, "render 1", 15},
                           {true, "lone render", 17}, {true, "", 18},     {false, "lone render", 19},
                           {false, "render 1", 21},   {false, "render 2", 23}, {false, "edit 3", 24},
                           {false, "render 4", 27}};
  for (const Press& press : presses) {
    SCOPED_TRACE(press.shows);
    auto moved = press.undo ? history.undo_step(scene).value() : history.redo_step(scene).value();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->seq, press.seq);
    EXPECT_EQ(scene.project.name, press.shows);
  }
  EXPECT_EQ(history.redo_step(scene).value(), std::nullopt);
  // Single entries still move one at a time.
  ASSERT_TRUE(history.undo(scene).value());
  EXPECT_EQ(scene.project.name, "render 3");
}

// A render names the epoch of the edit that set it off. With another edit
// (B) applied before the render ends, the render joins the edit's step below
// B when taking B back under it reaches the same scene; otherwise it is a
// step of its own on top, as it is when the edit is no longer undoable.
TEST_F(HistoryTest, ARenderJoinsTheStepOfTheEditItNames) {
  NoSyncIo io;
  const auto meta = [](const char* name) { return Op::UpdateProjectMeta{{name}, {}}; };
  Page b_page;
  b_page.id = PageId::generate();
  b_page.name = "B";
  struct Row {
    std::string name;
    std::function<void(History&, Scene&)> apply;  // the edits and the render
    std::vector<std::string> undone;              // "name/pages" after each whole-step undo
  };
  const auto state = [](const Scene& scene) { return scene.project.name + "/" + std::to_string(scene.pages.size()); };
  const Row rows[] = {
      {"B adds a page, the render renames: independent, in two batches",
       [&](History& h, Scene& s) {
         const std::uint64_t a = h.apply(s, meta("A")).value();
         ASSERT_TRUE(h.apply(s, Op::AddPage{b_page, 0}));
         ASSERT_TRUE(h.apply(s, meta("R1"), StepJoin::edit_step(a)));
         ASSERT_TRUE(h.apply(s, meta("R2"), StepJoin::edit_step(a)));
       },
       {"R2/0", "/0"}},
      {"the render removes B's page: dependent, a step of its own",
       [&](History& h, Scene& s) {
         const std::uint64_t a = h.apply(s, meta("A")).value();
         ASSERT_TRUE(h.apply(s, Op::AddPage{b_page, 0}));
         ASSERT_TRUE(h.apply(s, Op::RemovePage{b_page.id, {}, 0}, StepJoin::edit_step(a)));
       },
       {"A/1", "A/0", "/0"}},
      {"the edit was undone before the render ended",
       [&](History& h, Scene& s) {
         const std::uint64_t a = h.apply(s, meta("A")).value();
         ASSERT_TRUE(h.undo_step(s).value());
         ASSERT_TRUE(h.apply(s, meta("R"), StepJoin::edit_step(a)));
       },
       {"/0"}},
      {"nothing came between: the edit's step, as before",
       [&](History& h, Scene& s) {
         ASSERT_TRUE(h.apply(s, Op::AddPage{b_page, 0}));
         const std::uint64_t a = h.apply(s, meta("A")).value();
         ASSERT_TRUE(h.apply(s, meta("R"), StepJoin::edit_step(a)));
       },
       {"/1", "/0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(log_path());
    Scene scene = base_scene_;
    History history = History::open(log_path(), 0, io).value();
    row.apply(history, scene);
    const Scene applied = scene;
    std::vector<std::string> undone;
    while (history.undo_size() > 0) {
      ASSERT_TRUE(history.undo_step(scene));
      undone.push_back(state(scene));
    }
    EXPECT_EQ(undone, row.undone);
    // Redone step by step, the scene comes back as it was.
    while (history.redo_size() > 0) ASSERT_TRUE(history.redo_step(scene));
    EXPECT_EQ(scene, applied);
  }
}

TEST_F(HistoryTest, UndoKeepsTheLast500) {
  NoSyncIo io;
  Scene scene = base_scene_;
  History history = History::open(log_path(), 0, io).value();
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(history.apply(scene, Op::UpdateProjectMeta{{std::to_string(i)}, {}}));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(history.undo(scene).value()) << i;
  EXPECT_EQ(history.undo(scene).value(), std::nullopt);
  EXPECT_EQ(scene.project.name, "0");  // the first change can no longer be undone
  EXPECT_EQ(history.seq(), 1001u);
}

TEST_F(HistoryTest, BatchRefusedHalfwayLeavesNoPartialChange) {
  Scene scene = base_scene_;
  History history = History::open(log_path(), 0).value();
  ASSERT_TRUE(history.apply(scene, add_page("kept")));
  const Scene before = scene;
  Op::Batch inner{{add_page("inner"), Op::RemovePage{PageId::generate(), {}, 0}}, "inner"};
  Op::Batch outer{{add_page("a"), Op::UpdateProjectMeta{{"renamed"}, {}}, inner}, "outer"};
  auto refused = history.apply(scene, outer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(scene, before);
  EXPECT_EQ(history.seq(), 1u);
  // A later edit replays on top of what the log holds.
  ASSERT_TRUE(history.apply(scene, Op::UpdateProjectMeta{{"later"}, {}}));
  EXPECT_EQ(reopen().scene, scene);
}

TEST_F(HistoryTest, ReplayTails) {
  Scene scene = base_scene_;
  {
    History history = History::open(log_path(), 0).value();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(history.apply(scene, add_page(std::to_string(i))));
  }
  const Bytes good = [&] {
    std::ifstream in(log_path(), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  const Bytes next = framed(4, add_page("fourth"));
  const struct {
    const char* name;
    Bytes tail;
    const char* warning;
    std::string field;
  } rows[] = {
      {"clean end", {}, nullptr, ""},
      {"one byte", {0x05}, nullptr, ""},
      {"three bytes", {0x05, 0x00, 0x00}, nullptr, ""},
      {"truncated frame", Bytes(next.begin(), next.end() - 3), "truncated trailing frame in history log; discarding",
       "expected_len=" + std::to_string(next.size() - 4)},
      {"length only", Bytes(next.begin(), next.begin() + 4), "truncated trailing frame in history log; discarding",
       "expected_len=" + std::to_string(next.size() - 4)},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "truncated trailing frame in history log; discarding",
       "expected_len=4294967295"},
      {"zero-length body", {0, 0, 0, 0}, "undecodable frame in history log; stopping replay", "error="},
      {"undecodable body", {2, 0, 0, 0, 0x01, 0x0A}, "undecodable frame in history log; stopping replay",
       "error=invalid value"},
  };
  for (const auto& row : rows) {
    { std::ofstream(log_path(), std::ios::binary | std::ios::trunc); }
    append_raw(good);
    append_raw(row.tail);
    auto sink = std::make_shared<log::CaptureSink>();
    log::SinkGuard guard(sink);
    Reopened r = reopen();
    EXPECT_EQ(r.scene, scene) << row.name;
    EXPECT_EQ(r.outcome.seq, 3u) << row.name;
    EXPECT_EQ(r.outcome.good_length, good.size()) << row.name;
    EXPECT_EQ(r.outcome.damaged_tail, !row.tail.empty()) << row.name;
    if (row.warning == nullptr) {
      EXPECT_TRUE(sink->records().empty()) << row.name << ": " << sink->all_text();
    } else {
      ASSERT_TRUE(sink->contains(log::Level::warn, row.warning)) << row.name << ": " << sink->all_text();
      EXPECT_NE(sink->all_text().find(row.field), std::string::npos) << row.name << ": " << sink->all_text();
      EXPECT_NE(sink->all_text().find("path=" + log_path().string()), std::string::npos) << row.name;
      const auto records = sink->records();
      EXPECT_EQ(records.front().target, "velumi_app::history");
    }
    // Replay never writes.
    EXPECT_EQ(log_size(), good.size() + row.tail.size()) << row.name;

    // The damaged tail is cut off before the first new append, so the new
    // frame is readable at the next open.
    {
      Scene live = r.scene;
      History history = History::open(log_path(), r.outcome).value();
      ASSERT_EQ(history.apply(live, add_page("after")).value(), 4u) << row.name;
      Reopened again = reopen();
      EXPECT_EQ(again.scene, live) << row.name;
      EXPECT_EQ(again.outcome.seq, 4u) << row.name;
      EXPECT_FALSE(again.outcome.damaged_tail) << row.name;
    }
  }
}

TEST_F(HistoryTest, MissingAndEmptyLogs) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);
  Scene scene = base_scene_;
  EXPECT_EQ(History::replay(log_path(), 7, scene).value().seq, 7u);
  EXPECT_FALSE(fs::exists(log_path()));  // nothing opened or created
  { std::ofstream(log_path(), std::ios::binary); }
  EXPECT_EQ(History::replay(log_path(), 7, scene).value().seq, 7u);
  EXPECT_EQ(scene, base_scene_);
  EXPECT_TRUE(sink->records().empty());
}

TEST_F(HistoryTest, FramesAtOrBelowTheSnapshotAreSkipped) {
  Scene scene = base_scene_;
  History history = History::open(log_path(), 0).value();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(history.apply(scene, add_page(std::to_string(i))));
  // A compaction cut short between its snapshot and its truncation.
  ASSERT_TRUE(write_snapshot(snapshot_path(), history.seq(), scene));
  Reopened r = reopen();
  EXPECT_EQ(r.scene, scene);
  EXPECT_EQ(r.outcome.seq, 3u);
  // A frame with a seq at or below the snapshot's, then a newer one.
  append_raw(framed(2, add_page("stale")));
  append_raw(framed(4, Op::UpdateProjectMeta{{"fresh"}, {}}));
  r = reopen();
  EXPECT_EQ(r.outcome.seq, 4u);
  EXPECT_EQ(r.scene.pages.size(), 3u);
  EXPECT_EQ(r.scene.project.name, "fresh");
}

TEST_F(HistoryTest, Compaction) {
  Scene scene = base_scene_;
  History history = History::open(log_path(), 0).value();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(history.apply(scene, add_page(std::to_string(i))));
  ASSERT_TRUE(compact(snapshot_path(), history, scene));
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(read_snapshot(snapshot_path()).value().seq, 3u);
  EXPECT_EQ(history.apply(scene, add_page("after")).value(), 4u);
  EXPECT_TRUE(history.undo(scene).value());  // undo reaches past the snapshot
  EXPECT_TRUE(history.undo(scene).value());
  Reopened r = reopen();
  EXPECT_EQ(r.scene, scene);
  EXPECT_EQ(r.outcome.seq, 6u);

  // A frame appended between the copy and the truncation is kept.
  const std::uint64_t copied_seq = history.seq();
  const Scene copy = scene;
  ASSERT_TRUE(write_snapshot(snapshot_path(), copied_seq, copy));
  ASSERT_TRUE(history.apply(scene, Op::UpdateProjectMeta{{"meanwhile"}, {}}));
  EXPECT_FALSE(history.truncate_log_after_snapshot(copied_seq).value());
  r = reopen();
  EXPECT_EQ(r.scene, scene);
  EXPECT_EQ(r.scene.project.name, "meanwhile");
  // The next compaction empties it.
  ASSERT_TRUE(compact(snapshot_path(), history, scene));
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(reopen().scene, scene);
}

TEST_F(HistoryTest, FailedAppendTakesTheChangeBack) {
  FailingIo io;
  Scene scene = base_scene_;
  History history = History::open(log_path(), 0, io).value();
  ASSERT_TRUE(history.apply(scene, add_page("one")));
  ASSERT_TRUE(history.apply(scene, add_page("two")));
  const Scene before = scene;
  const auto size = log_size();

  const struct {
    const char* name;
    bool fail_sync;
    int fail_write_after;
  } rows[] = {{"sync fails", true, -1}, {"short write then error", false, 7}, {"write fails", false, 0}};
  for (const auto& row : rows) {
    io.fail_sync = row.fail_sync;
    io.fail_write_after = row.fail_write_after;
    auto applied = history.apply(scene, add_page("lost"));
    ASSERT_FALSE(applied) << row.name;
    EXPECT_EQ(scene, before) << row.name;
    EXPECT_EQ(log_size(), size) << row.name;
    auto undone = history.undo(scene);
    ASSERT_FALSE(undone) << row.name;
    EXPECT_EQ(scene, before) << row.name;
    EXPECT_EQ(history.undo_size(), 2u) << row.name;  // the undo can be tried again
    io.fail_sync = false;
    io.fail_write_after = -1;
  }
  // A frame that cannot be encoded (batches nested beyond what a reader
  // follows, or decoding to more memory than its length lets a reader take)
  // is refused the same way, before anything is written.
  Op deep = Op::Batch{{}, "leaf"};
  for (std::size_t i = 0; i < kMaxBatchDepth; ++i) deep = Op::Batch{{deep}, "level"};
  Op::Batch wide{{}, "wide"};
  wide.ops.assign(10'000, Op::Batch{{}, ""});
  for (const Op& unwritable : {deep, Op(wide)}) {
    auto refused = history.apply(scene, unwritable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "encode log frame");
    EXPECT_EQ(scene, before);
    EXPECT_EQ(log_size(), size);
  }

  const std::uint64_t gap_seq = history.seq();
  EXPECT_EQ(gap_seq, 2u + 8u);  // numbers were taken: the log has a gap

  // Everything goes on: undo, redo, apply; the log stays readable.
  ASSERT_TRUE(history.undo(scene).value());
  ASSERT_TRUE(history.redo(scene).value());
  ASSERT_TRUE(history.apply(scene, add_page("three")));
  Reopened r = reopen();
  EXPECT_EQ(r.scene, scene);
  EXPECT_EQ(r.outcome.seq, history.seq());
  EXPECT_FALSE(r.outcome.damaged_tail);
}

}  // namespace
}  // namespace velumi::app::store
