#pragma once
// An open project: a directory holding the manifest "project.toml", the
// snapshot "scene.bin", the operation log "history.log", the blobs, a
// "cache" and the lock file ".lock".
//
// Opening takes an exclusive `flock` on ".lock", which belongs to the open
// file: a second opener is refused at once, in another process and in this
// one alike, and the lock ends with the last holder of the `Project` (or
// with a process that dies). Held shared; every holder sees one project.
//
// Locks inside: the history mutex before the scene's read-write lock, never
// the other way round. Readers of the scene run together; apply, undo and
// redo exclude them for the whole change, log sync included.
//
// `open` and `create` take any directory: they serve the desktop user, who
// picks a folder. Input from the network (HTTP routes, MCP tools) never
// names a path; it names a project identifier, which only
// `projects::resolve_project_dir` turns into a directory inside the projects
// root (see app/app.h, `App::open_managed_project`).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "app/project/project_jobs.h"
#include "app/project/project_summary.h"
#include "app/store/blob_store.h"
#include "app/store/history.h"
#include "base/error/error.h"
#include "base/time/date_time.h"
#include "base/toml/parse_error.h"
#include "core/op/op.h"
#include "core/scene/scene.h"

namespace velumi::app {

// The manifest, written once at creation.
struct ProjectTomlFile {
  std::string name;
  DateTime created_at;
  DateTime updated_at;

  // Three lines: name, created_at, updated_at, each "key = value".
  std::string to_toml() const;
  // Reads the top table: the three keys are required (RFC 3339 texts for
  // the two instants), other keys are skipped. A missing key points at
  // `document`, the span of the whole text.
  static std::expected<ProjectTomlFile, toml::ParseError> visit_toml(const toml::Table& top, toml::Span document);
  // Parses and reads `text`; a failure is rendered in the positioned TOML
  // message form ("TOML parse error at line …", the line, its caret line).
  static Result<ProjectTomlFile> parse(std::string_view text);
  bool operator==(const ProjectTomlFile&) const = default;
};

// The scene a project starts from and the epoch it reflects.
struct LoadedScene {
  core::Scene scene;
  std::uint64_t seq = 0;
};

class Project {
 public:
  // Fails with "not a project directory: {dir}" unless `dir` is a directory.
  static Result<std::shared_ptr<Project>> open(const std::filesystem::path& dir);
  // Creates the directory (or takes an empty one), writes the manifest, opens.
  static Result<std::shared_ptr<Project>> create(const std::filesystem::path& dir, std::string_view name);
  static Result<std::shared_ptr<Project>> open_dir(const std::filesystem::path& dir, bool create);
  static Result<LoadedScene> load_scene(const std::filesystem::path& dir, bool create);

  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;
  ~Project();

  ProjectSummary summary() const;
  // A deep copy, taken under the read lock.
  core::Scene scene() const;
  Result<std::uint64_t> apply(core::Op op, store::StepJoin join = store::StepJoin::own_step);
  // `apply` of what `shape` leaves of `op`, shaped against the scene as it is
  // at that moment: no other change comes between the two. When `shape`
  // returns false nothing is applied and the current epoch is returned.
  // `shape` runs under the project's locks: keep it to the scene in memory.
  Result<std::uint64_t> apply_shaped(core::Op op, store::StepJoin join,
                                     const std::function<bool(const core::Scene&, core::Op&)>& shape);
  Result<std::optional<store::HistoryStep>> undo();
  Result<std::optional<store::HistoryStep>> redo();
  // A whole step of the user (`History::undo_step`, `redo_step`).
  Result<std::optional<store::HistoryStep>> undo_step();
  Result<std::optional<store::HistoryStep>> redo_step();
  std::uint64_t epoch() const;
  // A fresh "scene.bin", then the log emptied. Compactions of one project
  // run one at a time, so an older snapshot never replaces a newer one.
  Result<void> compact();
  // Runs `read` while nothing writes the project directory's own files:
  // no change, undo, redo or compaction runs meanwhile (blobs may still be
  // added). For readers of the files as a set, such as the archive export.
  template <class Read>
  auto read_unchanged(Read&& read) {
    std::lock_guard compacting(compact_mutex_);
    std::lock_guard history_lock(history_mutex_);
    return std::forward<Read>(read)();
  }

  const std::filesystem::path& dir() const { return dir_; }
  store::BlobStore& blobs() const { return *blobs_; }
  const std::shared_ptr<store::BlobStore>& blob_store() const { return blobs_; }
  // The background jobs working on this project (see project_jobs.h).
  ProjectJobs& jobs() const { return *jobs_; }

 private:
  Project(std::filesystem::path dir, core::Scene scene, store::History history,
          std::shared_ptr<store::BlobStore> blobs, int lock_fd);

  // An undo or redo of the history under the history lock and the scene's write lock.
  using HistoryMove = Result<std::optional<store::HistoryStep>> (store::History::*)(core::Scene&);
  Result<std::optional<store::HistoryStep>> move_history(HistoryMove move);

  const std::filesystem::path dir_;
  mutable std::mutex history_mutex_;
  store::History history_;
  mutable std::shared_mutex scene_mutex_;
  core::Scene scene_;
  std::shared_ptr<store::BlobStore> blobs_;
  std::mutex compact_mutex_;
  const std::shared_ptr<ProjectJobs> jobs_ = ProjectJobs::make();
  int lock_fd_;
};

}  // namespace velumi::app
