// Test tool: opens a project directory's store ("scene.bin", "history.log")
// the way project opening does, then applies operations in a loop until it
// is killed, printing "ok <seq>" on stdout once each apply has returned
// (and so its frame is synced). The crash test kills it with SIGKILL at
// random moments and checks what reopening yields.
//
//   velumi-store-crash-writer <dir> <seed> <fail_sync_every> <compact_every>
//
// Attempt i (counted from 0 in this run) has its log sync fail when
// `fail_sync_every` > 0 and i % fail_sync_every == fail_sync_every - 1.
// After every `compact_every` successful applies the store is compacted.
// Operations come from `samples::ValidOpMaker(seed)` over the current scene,
// so the test can replay the same sequence in memory.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/store/history.h"
#include "app/store/snapshot_file.h"
#include "app/tests/support/store_samples.h"
#include "base/log/log.h"

namespace {

using namespace velumi;
using namespace velumi::app::store;

class SyncFailingIo : public FileIo {
 public:
  int fdatasync(int fd) override {
    if (fail_next) {
      fail_next = false;
      errno = EIO;
      return -1;
    }
    return FileIo::fdatasync(fd);
  }
  bool fail_next = false;
};

void say(const std::string& line) {
  const std::string out = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <dir> <seed> <fail_sync_every> <compact_every>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t fail_every = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t compact_every = std::strtoull(argv[4], nullptr, 10);
  velumi::log::set_stderr_enabled(false);

  const auto snapshot = dir / "scene.bin";
  const auto log_path = dir / "history.log";
  core::Scene scene = samples::fixed_base_scene();
  std::uint64_t seq = 0;
  if (std::filesystem::exists(snapshot)) {
    auto file = read_snapshot(snapshot);
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().to_string().c_str());
      return 1;
    }
    scene = std::move(file->scene);
    seq = file->seq;
  }
  auto replayed = History::replay(log_path, seq, scene);
  if (!replayed) {
    std::fprintf(stderr, "%s\n", replayed.error().to_string().c_str());
    return 1;
  }
  SyncFailingIo io;
  auto history = History::open(log_path, *replayed, io);
  if (!history) {
    std::fprintf(stderr, "%s\n", history.error().to_string().c_str());
    return 1;
  }
  say("open " + std::to_string(history->seq()));

  samples::ValidOpMaker maker(seed);
  std::uint64_t applied = 0;
  for (std::uint64_t attempt = 0;; ++attempt) {
    const bool inject = fail_every > 0 && attempt % fail_every == fail_every - 1;
    io.fail_next = inject;
    auto result = history->apply(scene, maker.next(scene));
    io.fail_next = false;
    if (!result) {
      if (inject) continue;
      std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
      return 1;
    }
    say("ok " + std::to_string(*result));
    if (compact_every > 0 && ++applied % compact_every == 0) {
      if (auto compacted = compact(snapshot, *history, scene, io); !compacted) {
        std::fprintf(stderr, "%s\n", compacted.error().to_string().c_str());
        return 1;
      }
    }
  }
}
