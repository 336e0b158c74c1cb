/*
 * Forwards each file operation to the system call of the same purpose and builds two helpers on
 * top: one that writes a whole buffer and one that syncs a directory. The helpers go through the
 * `FileIo` they are given, so a substitute implementation sees their calls too.
 */
#include "base/fs/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velumi {

int FileIo::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileIo::close(int fd) { return ::close(fd); }
ssize_t FileIo::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
ssize_t FileIo::read(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }

off_t FileIo::size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

int FileIo::fsync(int fd) { return ::fsync(fd); }
int FileIo::fdatasync(int fd) { return ::fdatasync(fd); }
int FileIo::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileIo::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileIo::unlink(const char* path) { return ::unlink(path); }
char* FileIo::mkdtemp(char* path_template) { return ::mkdtemp(path_template); }
int FileIo::rmdir(const char* path) { return ::rmdir(path); }

// Each pass drops what the system took: of 10 bytes with 4 accepted, the next write offers the
// remaining 6. An empty span succeeds without any call.
Result<void> write_all(FileIo& io, int fd, std::span<const std::byte> bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t written = io.write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(Error::from_errno(fmt::format("failed to write `{}`", path), errno));
    // Treated as an error because retrying a write that makes no progress could loop forever.
    if (written == 0) return fail("failed to write `{}`: the system accepted no bytes", path);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> sync_directory(FileIo& io, const std::filesystem::path& dir) {
  // Directories cannot be opened for writing; a read-only descriptor is enough for fsync.
  const int fd = io.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(fmt::format("failed to open directory `{}`", dir.string()), errno));
  const int synced = io.fsync(fd);
  // Kept before the close, which may overwrite errno.
  const int sync_errno = errno;
  io.close(fd);
  if (synced != 0)
    return fail(Error::from_errno(fmt::format("failed to sync directory `{}`", dir.string()), sync_errno));
  return {};
}

FileIo& system_file_io() {
  static FileIo io;
  return io;
}

}  // namespace velumi
