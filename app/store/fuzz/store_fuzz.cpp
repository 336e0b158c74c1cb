// Fuzz target: a project's "scene.bin" and "history.log" as opening the
// project reads them, then edits through the history.
//
// The input is a 4-byte little-endian length, that many bytes of snapshot
// and the rest as the log. Whatever the bytes, reading must never crash or
// take memory out of proportion, and:
//  - a snapshot that decodes writes back, and its bytes read back to the
//    same bytes (the codec's round trip), likewise each log frame;
//  - the log replays over the snapshot like `Project::open` replays it;
//  - each frame applied again as a fresh edit either is refused and changes
//    nothing, or is taken back exactly by undo and brought back by redo
//    (where every entry is stored under its own identifier);
//  - the log those edits wrote replays over the snapshot to the same scene.
// The log lives in memory (see `MemoryLog`), so no run touches the disk.
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "app/store/history.h"
#include "app/store/scene_codec.h"
#include "base/fs/file_io.h"
#include "base/fuzz/require.h"
#include "base/log/log.h"

namespace {

using velumi::app::store::Bytes;
using velumi::app::store::History;
namespace store = velumi::app::store;
namespace core = velumi::core;

// Replay looks the log up on disk before reading it through the file layer:
// any path that exists will do, every byte comes from `MemoryLog`.
constexpr const char* kLogPath = "/proc/self/exe";
// Frames applied again as edits, so that a long log stays quick.
constexpr std::size_t kMaxEdits = 16;

// One file, "history.log", held in memory: reads see it, appends grow it.
class MemoryLog : public velumi::FileIo {
 public:
  explicit MemoryLog(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  int open(const char*, int, mode_t) override {
    positions_[next_fd_] = 0;
    return next_fd_++;
  }
  int close(int fd) override { return positions_.erase(fd) == 1 ? 0 : fail(EBADF); }
  ssize_t read(int fd, void* data, std::size_t size) override {
    auto it = positions_.find(fd);
    if (it == positions_.end()) return fail(EBADF);
    const std::size_t n = std::min(size, bytes_.size() - std::min(it->second, bytes_.size()));
    if (n > 0) std::memcpy(data, bytes_.data() + it->second, n);
    it->second += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (!positions_.contains(fd)) return fail(EBADF);
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return static_cast<ssize_t>(size);
  }
  off_t size(int) override { return static_cast<off_t>(bytes_.size()); }
  int fsync(int) override { return 0; }
  int fdatasync(int) override { return 0; }
  int ftruncate(int, off_t length) override {
    bytes_.resize(static_cast<std::size_t>(length));
    return 0;
  }

  const Bytes& bytes() const { return bytes_; }

 private:
  static int fail(int errnum) {
    errno = errnum;
    return -1;
  }

  Bytes bytes_;
  std::map<int, std::size_t> positions_;
  int next_fd_ = 3;
};

using velumi::fuzz::require;

// A scene's snapshot bytes: they compare floats by their bits, so a NaN
// equals itself. Nothing when the scene cannot be written.
std::optional<Bytes> scene_bytes(const core::Scene& scene) {
  auto bytes = store::encode_scene_file(0, scene);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// What decodes writes back, and that reads back to the very same bytes.
template <class Decoded, class Encode, class Decode>
void check_round_trip(const Decoded& decoded, Encode encode, Decode decode) {
  auto written = encode(decoded);
  if (!written) return;  // only a batch too deep or a date out of range, which decoding refuses too
  auto again = decode(std::span<const std::uint8_t>(*written));
  require(again.has_value());
  auto rewritten = encode(*again);
  require(rewritten.has_value() && *rewritten == *written);
}

// Whether every page and node is stored under its own identifier. The
// snapshot and log readers keep an entry's key and the identifier inside it
// as read, and an operation on an entry whose two differ is not taken back
// exactly: its inverse puts the entry back under its own identifier, and a
// redo may then not find it.
bool keys_are_ids(const core::Scene& scene) {
  for (const auto& page : scene.pages) {
    if (page.key != page.value.id) return false;
    for (const auto& node : page.value.nodes)
      if (node.key != node.value.id) return false;
  }
  return true;
}

// The frames of a log up to `length`: 4-byte little-endian length, body.
std::vector<store::LogFrame> read_frames(std::span<const std::uint8_t> log, std::uint64_t length) {
  std::vector<store::LogFrame> frames;
  std::size_t at = 0;
  while (at + 4 <= length && frames.size() < kMaxEdits) {
    const std::uint32_t body = std::uint32_t{log[at]} | std::uint32_t{log[at + 1]} << 8 |
                               std::uint32_t{log[at + 2]} << 16 | std::uint32_t{log[at + 3]} << 24;
    require(at + 4 + body <= length);  // replay read this far, so the frame is whole
    auto frame = store::decode_log_frame(log.subspan(at + 4, body));
    require(frame.has_value());
    frames.push_back(std::move(*frame));
    at += 4 + body;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velumi::log::set_stderr_enabled(false);  // a damaged log is warned about on every run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t announced = std::size_t{data[0]} | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16 |
                                std::size_t{data[3]} << 24;
  const auto snapshot = input.subspan(4, std::min(announced, size - 4));
  const auto log = input.subspan(4 + snapshot.size());

  core::Scene scene;
  std::uint64_t seq = 0;
  if (auto file = store::decode_scene_file(snapshot)) {
    check_round_trip(*file, [](const store::SceneFile& f) { return store::encode_scene_file(f.seq, f.scene); },
                     store::decode_scene_file);
    scene = std::move(file->scene);
    seq = file->seq;
  }
  const core::Scene snapshot_scene = scene;

  MemoryLog io(log);
  auto replayed = History::replay(kLogPath, seq, scene, io);
  if (!replayed) return 0;  // a frame the scene refuses even in restore mode
  require(replayed->good_length <= log.size() && replayed->seq >= seq);
  require(replayed->damaged_tail == (replayed->good_length < log.size()));

  std::vector<store::LogFrame> frames = read_frames(log, replayed->good_length);
  for (const store::LogFrame& frame : frames)
    check_round_trip(frame, [](const store::LogFrame& f) { return store::encode_log_frame(f.seq, f.op); },
                     store::decode_log_frame);

  auto history = History::open(kLogPath, *replayed, io);
  require(history.has_value());
  require(io.bytes().size() == replayed->good_length);  // the damaged tail is cut off
  for (store::LogFrame& frame : frames) {
    const auto before = scene_bytes(scene);
    const bool keyed_before = keys_are_ids(scene);
    auto applied = history->apply(scene, std::move(frame.op));
    const auto after = scene_bytes(scene);
    if (!applied) {
      require(after == before);
      continue;
    }
    auto undone = history->undo(scene);
    if (!keyed_before || !keys_are_ids(scene)) continue;  // see `keys_are_ids`
    require(undone.has_value() && undone->has_value());
    require(scene_bytes(scene) == before);
    auto redone = history->redo(scene);
    require(redone.has_value() && redone->has_value());
    require(scene_bytes(scene) == after);
  }

  // The log now ends with the edits, their undos and redos: read from the
  // start over the snapshot, it must give the scene as it stands.
  core::Scene reread = snapshot_scene;
  auto replayed_again = History::replay(kLogPath, seq, reread, io);
  require(replayed_again.has_value() && !replayed_again->damaged_tail);
  require(replayed_again->seq == history->seq());
  require(scene_bytes(reread) == scene_bytes(scene));
  return 0;
}
