#pragma once
// Projects appear in and leave the projects root whole. A project is made
// (created, or unpacked from an archive) in a hidden staging folder of the
// projects root and moved into place by one rename once it opens; a project
// is deleted by renaming it into such a folder first and removing it there.
// The listing only shows "*.vlmproj" directories, so a half-made or
// half-deleted project is never listed, whatever happens meanwhile (a
// refused archive, a crash, a kill).
//
// A staging folder is ".staging-{uuid}" in the projects root, held under an
// exclusive `flock` for as long as its owner lives; folders whose lock can
// be taken were left by a process that ended mid-way, and
// `remove_stale_staging` deletes them at start.

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error/error.h"

namespace velumi::app::projects {

class StagingDir {
 public:
  // A new, empty staging folder in the projects root of `data_dir`.
  static Result<StagingDir> create(const std::filesystem::path& data_dir);
  // Next to `dir` (the same file system, so that renames work).
  static Result<StagingDir> create_beside(const std::filesystem::path& dir);

  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&&) = delete;
  // Deletes the folder and whatever is still in it.
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  static Result<StagingDir> make_in(const std::filesystem::path& folder);
  StagingDir(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Moves the project directory `from` into the projects root under the first
// free name for a project called `name` ("{slug}.vlmproj", then
// "{slug}-{n}.vlmproj"), by a rename that never replaces anything; returns
// the new path.
Result<std::filesystem::path> claim_project_dir(const std::filesystem::path& data_dir, std::string_view name,
                                                const std::filesystem::path& from);

// Deletes the project directory `dir`: renamed aside first, so that it
// leaves the list at once, then removed. A directory that is already gone
// counts as deleted; what cannot be removed is left hidden, for
// `remove_stale_staging`.
Result<void> remove_project_dir(const std::filesystem::path& dir);

// Deletes the staging folders that no running process holds.
void remove_stale_staging(const std::filesystem::path& data_dir);

}  // namespace velumi::app::projects
