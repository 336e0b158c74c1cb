/*
 * Opens or creates a project directory and guards the scene and history kept for it in memory.
 * Opening makes the subdirectories, takes the lock, loads the snapshot or else the manifest,
 * replays the log over it and hands the lock descriptor to the Project. After that, changes and
 * undo moves pass through the history with both mutexes held, while plain readers share the scene
 * lock. Compaction copies the scene under the locks but writes the snapshot outside them, and
 * touches the log only once that write has succeeded.
 */
#include "app/project/project.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

#include "app/project/project_target.h"
#include "app/store/snapshot_file.h"
#include "base/fs/read_file.h"

namespace velumi::app {
namespace fs = std::filesystem;

namespace {

// A file "exists" here when its metadata can be read.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

Result<void> write_plain(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::from_errno(fmt::format("failed to write `{}`", path.string()), errno));
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted
  // by a signal is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(fmt::format("failed to write `{}`", path.string()), err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// Closes the lock file unless released to the project: every failure after
// the lock is taken lets the lock go.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Leaves -1 behind, so the destructor no longer closes the descriptor and the caller owns it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// Takes ownership of lock_fd; the destructor closes it.
Project::Project(fs::path dir, core::Scene scene, store::History history, std::shared_ptr<store::BlobStore> blobs,
                 int lock_fd)
    : dir_(std::move(dir)),
      history_(std::move(history)),
      scene_(std::move(scene)),
      blobs_(std::move(blobs)),
      lock_fd_(lock_fd) {}

Project::~Project() {
  // Closing the only descriptor of ".lock" ends the flock.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<void> check_project_target(const fs::path& dir, bool for_create) {
  std::error_code ec;
  if (for_create) {
    // symlink_status does not follow links, so a dangling link counts as present and fails at the
    // listing below instead of passing as a free path.
    if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return {};
    fs::directory_iterator listing(dir, ec);
    if (ec) return fail(Error("failed to read directory `{}`", dir.string()).caused_by(ec.message()));
    // An iterator equal to the end iterator right after opening means an empty directory.
    if (listing != fs::directory_iterator()) return fail("project directory not empty: {}", dir.string());
    return {};
  }
  if (!fs::is_directory(dir, ec)) return fail("not a project directory: {}", dir.string());
  // Nothing (blobs, cache, lock) is made in a directory that is no project.
  if (!metadata_readable(dir / "scene.bin") && !metadata_readable(dir / "project.toml"))
    return fail("missing project.toml at {}", (dir / "project.toml").string());
  return {};
}

Result<std::shared_ptr<Project>> Project::open(const fs::path& dir) {
  VELUMI_TRY(check_project_target(dir, false));
  return open_dir(dir, false);
}

Result<std::shared_ptr<Project>> Project::create(const fs::path& dir, std::string_view name) {
  VELUMI_TRY(check_project_target(dir, true));
  std::error_code ec;
  // An existing directory is no error here, which lets an empty one be taken.
  fs::create_directories(dir, ec);
  if (ec) return fail(Error("create project dir {}", dir.string()).caused_by(ec.message()));
  fs::directory_iterator listing(dir, ec);
  if (ec) return fail(Error("failed to read directory `{}`", dir.string()).caused_by(ec.message()));
  // Looked at again because files may have appeared since check_project_target ran.
  if (listing != fs::directory_iterator()) return fail("project directory not empty: {}", dir.string());

  DateTime now = DateTime::now();
  ProjectTomlFile manifest{std::string(name), now, now};
  // The manifest must be on disk before open_dir, since load_scene takes the new scene's name and
  // dates from it.
  VELUMI_TRY(write_plain(dir / "project.toml", manifest.to_toml()));
  return open_dir(dir, true);
}

Result<std::shared_ptr<Project>> Project::open_dir(const fs::path& dir, bool create) {
  std::error_code ec;
  for (const char* sub : {"blobs", "cache"}) {
    fs::create_directories(dir / sub, ec);
    if (ec) return fail(Error("failed to create directory `{}`", (dir / sub).string()).caused_by(ec.message()));
  }

  fs::path lock_path = dir / ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error("open lock file {}", lock_path.string()).caused_by(Error::from_errno("open", errno)));
  // From here on each early return closes the descriptor. The lock is taken before the snapshot
  // and log are read, so another opener cannot be working on them at the same time.
  LockFile lock(fd);
  // flock, not fcntl: an fcntl lock belongs to the process, so a second
  // open in this process would be granted it too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail(Error("project is already open elsewhere").caused_by(Error::from_errno("flock", errno)));

  fs::path blob_root = dir / "blobs";
  auto blobs = store::BlobStore::open(blob_root);
  if (!blobs) return fail(Error("create blob root {}", blob_root.string()).caused_by(blobs.error()));

  LoadedScene loaded = VELUMI_TRY_VALUE(load_scene(dir, create));
  fs::path log_path = dir / "history.log";
  // The snapshot's epoch goes along with its scene, so the replay can tell which state the scene
  // already reflects.
  auto replayed = store::History::replay(log_path, loaded.seq, loaded.scene);
  if (!replayed) return fail(Error("replay log {}", log_path.string()).caused_by(replayed.error()));
  store::History history = VELUMI_TRY_VALUE(store::History::open(log_path, *replayed));

  // The constructor is private, so make_shared cannot be used for the Project. The lock is
  // released to it only here, after the last step that can return a failure.
  return std::shared_ptr<Project>(new Project(dir, std::move(loaded.scene), std::move(history),
                                              std::make_shared<store::BlobStore>(std::move(*blobs)),
                                              lock.release()));
}

Result<LoadedScene> Project::load_scene(const fs::path& dir, bool create) {
  fs::path snapshot = dir / "scene.bin";
  // The snapshot wins over the manifest: once "scene.bin" is there, the name and dates come from
  // the stored scene.
  if (metadata_readable(snapshot)) {
    store::SceneFile file = VELUMI_TRY_VALUE(store::read_snapshot(snapshot));
    return LoadedScene{std::move(file.scene), file.seq};
  }
  fs::path manifest_path = dir / "project.toml";
  if (metadata_readable(manifest_path)) {
    auto bytes = VELUMI_TRY_VALUE(read_file(manifest_path));
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto manifest = ProjectTomlFile::parse(text);
    if (!manifest) return fail(Error("parse {}", manifest_path.string()).caused_by(manifest.error()));
    core::Scene scene = core::Scene::create();
    scene.project.name = manifest->name;
    scene.project.created_at = manifest->created_at;
    scene.project.updated_at = manifest->updated_at;
    // Epoch 0: no logged operation is part of this scene yet.
    return LoadedScene{std::move(scene), 0};
  }
  if (create) return LoadedScene{core::Scene::create(), 0};
  return fail("missing project.toml at {}", manifest_path.string());
}

ProjectSummary Project::summary() const {
  ProjectSummary summary;
  // Stays empty when the directory yields no project id.
  summary.id = project_id_from_dir(dir_).value_or("");
  {
    // Only the name needs the lock; dir_ is const and the modification time comes from the disk.
    std::shared_lock lock(scene_mutex_);
    summary.name = scene_.project.name;
  }
  summary.path = dir_.string();
  summary.updated_at_ms = modified_at_ms(dir_);
  return summary;
}

core::Scene Project::scene() const {
  std::shared_lock lock(scene_mutex_);
  return scene_;
}

Result<std::uint64_t> Project::apply(core::Op op, store::StepJoin join) {
  std::lock_guard history_lock(history_mutex_);
  std::unique_lock scene_lock(scene_mutex_);
  return history_.apply(scene_, std::move(op), join);
}

Result<std::uint64_t> Project::apply_shaped(core::Op op, store::StepJoin join,
                                            const std::function<bool(const core::Scene&, core::Op&)>& shape) {
  // Both locks are held while `shape` runs and neither is recursive, so `shape` must not call back
  // into this project, not even for scene() or epoch().
  std::lock_guard history_lock(history_mutex_);
  std::unique_lock scene_lock(scene_mutex_);
  if (!shape(scene_, op)) return history_.seq();
  return history_.apply(scene_, std::move(op), join);
}

// The four undo and redo methods differ only in the History member they pass, so the locking is
// written once.
Result<std::optional<store::HistoryStep>> Project::move_history(HistoryMove move) {
  std::lock_guard history_lock(history_mutex_);
  std::unique_lock scene_lock(scene_mutex_);
  return (history_.*move)(scene_);
}

Result<std::optional<store::HistoryStep>> Project::undo() { return move_history(&store::History::undo); }
Result<std::optional<store::HistoryStep>> Project::redo() { return move_history(&store::History::redo); }
Result<std::optional<store::HistoryStep>> Project::undo_step() { return move_history(&store::History::undo_step); }
Result<std::optional<store::HistoryStep>> Project::redo_step() { return move_history(&store::History::redo_step); }

std::uint64_t Project::epoch() const {
  // Shares the mutex with apply, so a call waits for a running change and then sees its epoch.
  std::lock_guard lock(history_mutex_);
  return history_.seq();
}

Result<void> Project::compact() {
  // Held to the end and taken before the history mutex, the same order as in read_unchanged;
  // reversing it in one place could deadlock the two.
  std::lock_guard compacting(compact_mutex_);
  std::uint64_t seq;
  core::Scene copy;
  {
    // Epoch and copy are taken under one hold of the history mutex, so they belong together. The
    // shared scene lock lets other readers go on.
    std::lock_guard history_lock(history_mutex_);
    std::shared_lock scene_lock(scene_mutex_);
    seq = history_.seq();
    copy = scene_;
  }
  // No history or scene lock is held during the write, so edits can continue. On failure the
  // method returns with the log untouched.
  VELUMI_TRY(store::write_snapshot(dir_ / "scene.bin", seq, copy));
  std::lock_guard history_lock(history_mutex_);
  // Edits may have moved the history on during the write, say from epoch 40 to 42, so the
  // snapshot's own epoch is passed rather than the current one.
  VELUMI_TRY(history_.truncate_log_after_snapshot(seq));
  return {};
}

}  // namespace velumi::app
