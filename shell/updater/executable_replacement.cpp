/*
 * Swaps an executable for one unpacked from a package, working in a scratch folder that its holder
 * deletes on every return. The order matters: unpack, set the mode, sync the file, rename, sync
 * the folder. Failures up to the rename go back to the caller, while a failed folder sync is only
 * logged, since the new file is already in place.
 */
#include "shell/updater/executable_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/fs/file_io.h"
#include "base/log/log.h"

namespace velumi::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kReplacementLog = "velumi::shell::executable_replacement";

// A folder removed with everything in it when the holder goes.
struct ScratchFolder {
  fs::path path;
  ~ScratchFolder() {
    std::error_code ignored;
    // The error code overload reports failures without throwing from a destructor. After a
    // successful rename the new file has already moved out.
    fs::remove_all(path, ignored);
  }
};

Result<void> sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    if (fd >= 0) ::close(fd);
    return fail(Error::from_errno(fmt::format("failed to sync `{}`", path.string()), error));
  }
  ::close(fd);
  return {};
}

// The old file's permissions, executable by its owner at least.
mode_t new_mode(const fs::path& executable) {
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0) return 0755;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits: 0644 becomes 0744.
  return (info.st_mode & 07777) | S_IXUSR;
}

}  // namespace

bool is_unwritable_folder_errno(int error) { return error == EACCES || error == EPERM || error == EROFS; }

Error unwritable_folder_error(const fs::path& folder, int error) {
  return Error("Velumi is installed in a folder you cannot write: `{}`", folder.string()).caused_by(std::strerror(error));
}

Result<void> replace_executable(std::span<const std::byte> package, const fs::path& executable,
                                std::uint64_t max_unpacked_bytes) {
  const fs::path folder = executable.parent_path();
  // Made in the executable's own folder because rename cannot cross file systems. mkdtemp fills in
  // the X's in place, so the string must be mutable.
  std::string scratch_template = (folder / ".velumi-update-XXXXXX").string();
  if (::mkdtemp(scratch_template.data()) == nullptr) {
    int error = errno;
    if (is_unwritable_folder_errno(error)) return fail(unwritable_folder_error(folder, error));
    return fail(Error::from_errno(fmt::format("failed to create a folder in `{}`", folder.string()), error));
  }
  ScratchFolder scratch{scratch_template};

  const fs::path fresh = scratch.path / kPackagedExecutable;
  if (auto unpacked = unpack_packaged_executable(package, fresh, max_unpacked_bytes); !unpacked)
    return fail(Error("failed to unpack the update package").caused_by(unpacked.error()));
  // Done before the sync, so that the mode reaches the disk along with the contents.
  if (::chmod(fresh.c_str(), new_mode(executable)) != 0)
    return fail(Error::from_errno(fmt::format("failed to make `{}` executable", fresh.string()), errno));
  VELUMI_TRY(sync_file(fresh));

  // A process still running the old file keeps its contents until it exits.
  if (::rename(fresh.c_str(), executable.c_str()) != 0) {
    int error = errno;
    if (is_unwritable_folder_errno(error)) return fail(unwritable_folder_error(folder, error));
    return fail(Error::from_errno(fmt::format("failed to replace `{}`", executable.string()), error));
  }
  // The new file is in place; a rename that may not survive a power cut is
  // worth a log line, not a failed update.
  if (auto synced = sync_directory(system_file_io(), folder); !synced)
    log::warn(kReplacementLog, "the replaced executable's folder was not synced", {{"error", synced.error().to_string()}});
  return {};
}

}  // namespace velumi::shell
