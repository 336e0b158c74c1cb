/*
 * Writes new content to a temporary file beside the target and renames it into place. A scoped
 * object owns the directory, file and descriptor, so each early return cleans up what exists by
 * then. The order matters: write, sync, close, rename, then sync the parent directory.
 */
#include "base/fs/atomic_write.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log/log.h"

namespace velumi {
namespace {

// Owns the temporary directory and the file in it, and removes both whatever
// way the write ends.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(FileIo& io) : io_(io) {}
  // The file goes before its directory, because rmdir removes only empty directories. After a
  // successful rename the file is no longer at its old name, so ENOENT is expected and not logged.
  ~TemporaryDirectory() {
    if (fd_ >= 0) io_.close(fd_);
    if (!file_.empty() && io_.unlink(file_.c_str()) != 0 && errno != ENOENT) leftover(file_);
    if (!dir_.empty() && io_.rmdir(dir_.c_str()) != 0) leftover(dir_);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  Result<void> create_in(const std::filesystem::path& parent) {
    // A mutable string, since mkdtemp writes the chosen name into it; `dir_` is set only on
    // success, so the destructor never tries to remove a directory that was not made.
    std::string name = (parent / ".atomicwriteXXXXXX").string();
    if (io_.mkdtemp(name.data()) == nullptr)
      return fail(Error::from_errno(fmt::format("failed to create a temporary directory in `{}`", parent.string()), errno));
    dir_ = name;
    return {};
  }

  Result<int> create_file() {
    const std::filesystem::path file = dir_ / "tmpfile.tmp";
    const int fd = io_.open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::from_errno(fmt::format("failed to create `{}`", file.string()), errno));
    file_ = file;
    fd_ = fd;
    return fd;
  }

  Result<void> close_file() {
    const int fd = fd_;
    // Cleared before the close so that the destructor cannot close the same number again, which
    // might by then belong to another file.
    fd_ = -1;
    // The descriptor is gone even when close reports an error; only the
    // error is worth keeping.
    if (io_.close(fd) != 0)
      return fail(Error::from_errno(fmt::format("failed to close `{}`", file_.string()), errno));
    return {};
  }

  const std::filesystem::path& file() const { return file_; }

 private:
  static void leftover(const std::filesystem::path& path) {
    log::warn("velumi_base::fs", "could not remove a temporary file of an atomic write",
              {{"path", path.string()}, {"error", std::string(std::strerror(errno))}});
  }

  FileIo& io_;
  std::filesystem::path dir_;
  std::filesystem::path file_;
  int fd_ = -1;
};

Result<void> replace(const std::filesystem::path& path, std::span<const std::byte> bytes, FileIo& io) {
  // A bare name such as "out.bin" has no parent and means the current directory. Staying beside
  // the target normally keeps both names on one filesystem, which rename requires.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  TemporaryDirectory temporary(io);
  VELUMI_TRY(temporary.create_in(dir));
  const int fd = VELUMI_TRY_VALUE(temporary.create_file());
  VELUMI_TRY(write_all(io, fd, bytes, temporary.file().string()));
  // Syncing before the rename keeps the new name from lasting through a crash while its content
  // does not.
  if (io.fsync(fd) != 0)
    return fail(Error::from_errno(fmt::format("failed to sync `{}`", temporary.file().string()), errno));
  VELUMI_TRY(temporary.close_file());
  if (io.rename(temporary.file().c_str(), path.c_str()) != 0)
    return fail(Error::from_errno(
        fmt::format("failed to rename `{}` to `{}`", temporary.file().string(), path.string()), errno));
  return sync_directory(io, dir);
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                   FileIo& io) {
  return with_context(replace(path, bytes, io), fmt::format("failed to write `{}`", path.string()));
}

}  // namespace velumi
