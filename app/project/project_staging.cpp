/*
 * Makes and deletes project directories by way of hidden folders held under a `flock`, so that a
 * project enters or leaves the root by a rename. `StagingDir` creates and locks such a folder and
 * deletes it when destroyed. `claim_project_dir` moves finished content out to a free name, while
 * `remove_project_dir` moves a project in and lets the destructor delete it.
 * `remove_stale_staging` tries the same lock to tell abandoned folders from those in use.
 */
#include "app/project/project_staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/project/project_folders.h"
#include "base/log/log.h"
#include "base/time/uuid.h"

namespace velumi::app::projects {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".staging-";
constexpr std::string_view staging_log_target = "velumi_app::projects";

// The folder open for its lock; -1 when it cannot be opened.
int open_staging_folder(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Failures are only logged, since the destructor that calls this has no way to return them.
void remove_staging_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) log::warn(staging_log_target, "failed to remove a staging folder", {{"path", path.string()}, {"error", ec.message()}});
}

}  // namespace

Result<StagingDir> StagingDir::create(const fs::path& data_dir) {
  return make_in(VELUMI_TRY_VALUE(projects_root(data_dir)));
}

Result<StagingDir> StagingDir::create_beside(const fs::path& dir) { return make_in(dir.parent_path()); }

Result<StagingDir> StagingDir::make_in(const fs::path& folder) {
  fs::path path = folder / (std::string(kPrefix) + Uuid::random_v4().to_string());
  if (::mkdir(path.c_str(), 0755) != 0)
    return fail(Error("create {}", path.string()).caused_by(Error::from_errno("mkdir", errno)));
  int fd = open_staging_folder(path);
  // The lock belongs to the open descriptor, so the kernel drops it when the process ends, even by
  // a kill. `LOCK_NB` makes a lock held elsewhere an error instead of a wait.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Error error = Error("lock {}", path.string()).caused_by(Error::from_errno("flock", errno));
    if (fd >= 0) ::close(fd);
    ::rmdir(path.c_str());
    return fail(std::move(error));
  }
  return StagingDir(std::move(path), fd);
}

// The source is left with descriptor -1, which tells its destructor that the folder is no longer
// its own to delete.
StagingDir::StagingDir(StagingDir&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

StagingDir::~StagingDir() {
  if (lock_fd_ < 0) return;
  // Deleted while the lock is still held, so that a `remove_stale_staging` running meanwhile
  // passes the folder over.
  remove_staging_tree(path_);
  ::close(lock_fd_);
}

Result<fs::path> claim_project_dir(const fs::path& data_dir, std::string_view name, const fs::path& from) {
  fs::path root = VELUMI_TRY_VALUE(projects_root(data_dir));
  for (int n = 0; n < kMaxAllocationAttempts; ++n) {
    // For the slug "demo" this tries "demo.vlmproj", "demo-1.vlmproj" and so on up to
    // "demo-1023.vlmproj".
    fs::path candidate = root / candidate_dir_name(name, n);
    // Checking and moving are one step in the kernel, so of two claims racing for a name the loser
    // gets EEXIST and goes on to the next number.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    if (errno == EEXIST) continue;
    if (errno != EINVAL)
      return fail(Error("move {} to {}", from.string(), candidate.string()).caused_by(Error::from_errno("rename", errno)));
    // A file system without RENAME_NOREPLACE: claim the name by creating
    // it, then rename over the empty directory.
    if (::mkdir(candidate.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return fail(Error("create {}", candidate.string()).caused_by(Error::from_errno("mkdir", errno)));
    }
    // `rename` replaces a directory only if it is empty, so content put there in the meantime
    // makes this fail and is not overwritten.
    if (::rename(from.c_str(), candidate.c_str()) == 0) return candidate;
    Error error = Error("move {} to {}", from.string(), candidate.string()).caused_by(Error::from_errno("rename", errno));
    ::rmdir(candidate.c_str());
    return fail(std::move(error));
  }
  return fail("could not allocate a fresh project directory (1024 collisions)");
}

Result<void> remove_project_dir(const fs::path& dir) {
  StagingDir aside = VELUMI_TRY_VALUE(StagingDir::create_beside(dir));
  // Once this rename succeeds the result is success: trouble while deleting the tree shows up only
  // in the log.
  if (::rename(dir.c_str(), (aside.path() / "project").c_str()) != 0 && errno != ENOENT)
    return fail(Error("delete project directory {}", dir.string()).caused_by(Error::from_errno("rename", errno)));
  return {};  // the staging folder goes, with the project in it
}

void remove_stale_staging(const fs::path& data_dir) {
  // Joined by hand instead of through `projects_root`, which would create the folder. When it is
  // missing, the iterator sets `ec` and the loop never runs.
  const fs::path root = data_dir / "projects";
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!path.filename().native().starts_with(kPrefix)) continue;
    int fd = open_staging_folder(path);
    if (fd < 0) continue;
    // Held: a running process is still working in it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      log::info(staging_log_target, "removing a staging folder left by an earlier run", {{"path", path.string()}});
      remove_staging_tree(path);
    }
    ::close(fd);
  }
}

}  // namespace velumi::app::projects
