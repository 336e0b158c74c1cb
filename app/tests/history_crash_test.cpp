// Crash safety with real processes: a writer process applies operations
// (compacting now and then) and is killed with SIGKILL at a random moment.
// Reopening must give exactly the state after some prefix of its operations
// that includes every acknowledged one. The same with log syncs that fail
// now and then (those applies are refused and taken back). Each project is
// reopened and written again by several writers in turn, so damaged tails
// left by a kill are met by the next writer.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/store/history.h"
#include "app/store/snapshot_file.h"
#include "app/tests/support/store_samples.h"
#include "base/log/log.h"
#include "base/tests/missing_environment.h"

extern char** environ;

namespace velumi::app::store {
namespace {

namespace fs = std::filesystem;
using namespace velumi::core;

struct WriterRun {
  std::uint64_t opened_at = 0;
  std::uint64_t last_acked = 0;
  bool opened = false;
};

// Starts the writer, lets it run `run_for`, kills it and collects what it
// acknowledged.
WriterRun run_writer(const fs::path& dir, std::uint64_t seed, std::uint64_t fail_every,
                     std::uint64_t compact_every, std::chrono::milliseconds run_for) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string args[] = {VELUMI_STORE_CRASH_WRITER, dir.string(), std::to_string(seed),
                              std::to_string(fail_every), std::to_string(compact_every)};
  char* argv[] = {const_cast<char*>(args[0].c_str()), const_cast<char*>(args[1].c_str()),
                  const_cast<char*>(args[2].c_str()), const_cast<char*>(args[3].c_str()),
                  const_cast<char*>(args[4].c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  WriterRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    ::close(out[0]);
    return run;
  }
  std::this_thread::sleep_for(run_for);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own, status " << status;

  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  std::istringstream lines(text);
  std::string word;
  std::uint64_t value;
  while (lines >> word >> value) {
    if (word == "open") {
      run.opened = true;
      run.opened_at = value;
    } else if (word == "ok") {
      run.last_acked = value;
    }
  }
  return run;
}

struct Reopened {
  Scene scene;
  std::uint64_t seq = 0;
};

Reopened reopen(const fs::path& dir) {
  Reopened r{samples::fixed_base_scene(), 0};
  if (fs::exists(dir / "scene.bin")) {
    SceneFile file = read_snapshot(dir / "scene.bin").value();
    r.scene = std::move(file.scene);
    r.seq = file.seq;
  }
  r.seq = History::replay(dir / "history.log", r.seq, r.scene).value().seq;
  return r;
}

void check_project(const fs::path& dir, std::uint64_t project, std::uint64_t fail_every, int sessions,
                   std::mt19937_64& rng, std::chrono::steady_clock::time_point deadline) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  Scene state = samples::fixed_base_scene();
  std::uint64_t seq = 0;
  for (int session = 0; session < sessions && std::chrono::steady_clock::now() < deadline; ++session) {
    const std::uint64_t seed = project * 1000 + static_cast<std::uint64_t>(session);
    const auto run_for = std::chrono::milliseconds(5 + rng() % 70);
    const WriterRun run = run_writer(dir, seed, fail_every, 7, run_for);
    if (!run.opened) continue;  // killed before it finished opening: nothing written
    ASSERT_EQ(run.opened_at, seq) << "project " << project << " session " << session;

    const Reopened after = reopen(dir);
    ASSERT_GE(after.seq, run.last_acked) << "an acknowledged operation was lost";

    // The same operations in memory, up to the epoch that reopening gives.
    // A refused apply (its sync failed) whose frame is the last one may have
    // been in flight when the writer died, before it could cut the frame
    // off again: like any operation in flight, it may then be there.
    samples::ValidOpMaker maker(seed);
    std::optional<Scene> in_flight;
    for (std::uint64_t attempt = 0; seq < after.seq; ++attempt) {
      Op op = maker.next(state);
      ++seq;
      const bool failed = fail_every > 0 && attempt % fail_every == fail_every - 1;
      if (failed && seq == after.seq) {
        in_flight = state;
        ASSERT_TRUE(in_flight->apply(op));
      }
      if (!failed) {
        ASSERT_TRUE(state.apply(op));
      }
    }
    ASSERT_EQ(seq, after.seq);
    if (in_flight && after.scene == *in_flight) state = *in_flight;
    ASSERT_EQ(after.scene, state) << "project " << project << " session " << session << " at epoch " << seq;
  }
}

class HistoryCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VELUMI_STORE_CRASH_WRITER
    VELUMI_SKIP_MISSING_ENVIRONMENT() << "the crash writer tool is not built";
#endif
    log::set_stderr_enabled(false);
    dir_ = fs::temp_directory_path() / ("velumi-crash-" + std::to_string(::getpid()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void run(std::uint64_t fail_every) {
#ifdef VELUMI_STORE_CRASH_WRITER
    // Bounded in time whatever the disk's sync speed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    std::mt19937_64 rng(fail_every + 17);
    for (std::uint64_t project = 1; project <= 12 && std::chrono::steady_clock::now() < deadline; ++project) {
      check_project(dir_, project + fail_every * 100, fail_every, 5, rng, deadline);
      if (HasFatalFailure()) return;
    }
#else
    (void)fail_every;
#endif
  }

  fs::path dir_;
};

TEST_F(HistoryCrashTest, KilledWriterLosesNoAcknowledgedOperation) { run(0); }

TEST_F(HistoryCrashTest, KilledWriterWithFailingSyncs) { run(5); }

}  // namespace
}  // namespace velumi::app::store
