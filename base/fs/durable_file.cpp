/*
 * Keeps `size_` as the length of the file that completed appends account for, and brings the file
 * back to it when an append or its sync fails. If that cut fails too, `dirty_tail_` records it,
 * and the next append must repair the file before writing. Descriptors are owned by one object at
 * a time and closed by its destructor.
 */
#include "base/fs/durable_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/log/log.h"

namespace velumi {

Result<DurableFile> DurableFile::open(const std::filesystem::path& path, FileIo& io) {
  const auto failure = [&](int errnum) {
    return fail(Error::from_errno(fmt::format("failed to open `{}`", path.string()), errnum));
  };
  constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
  int fd = io.open(path.c_str(), flags, 0);
  bool created = false;
  // Opening first without O_CREAT tells an existing file from a new one, so only a new name costs
  // a directory sync.
  if (fd < 0 && errno == ENOENT) {
    fd = io.open(path.c_str(), flags | O_CREAT, 0666);
    created = fd >= 0;
  }
  if (fd < 0) return failure(errno);
  DurableFile file(path, io, fd, 0);  // closes the descriptor on the error paths below

  const off_t size = io.size(fd);
  if (size < 0) return failure(errno);
  file.size_ = static_cast<std::uint64_t>(size);
  if (created) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    VELUMI_TRY_CONTEXT(sync_directory(io, dir), "failed to open `{}`", path.string());
  }
  return file;
}

DurableFile::DurableFile(std::filesystem::path path, FileIo& io, int fd, std::uint64_t size)
    : path_(std::move(path)), io_(&io), fd_(fd), size_(size) {}

// The source is left with descriptor -1, so its destructor closes nothing; the dirty flag moves
// along, or the pending repair would be forgotten.
DurableFile::DurableFile(DurableFile&& other) noexcept
    : path_(std::move(other.path_)),
      io_(other.io_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      dirty_tail_(other.dirty_tail_) {}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) io_->close(fd_);
    path_ = std::move(other.path_);
    io_ = other.io_;
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    dirty_tail_ = other.dirty_tail_;
  }
  return *this;
}

DurableFile::~DurableFile() {
  if (fd_ >= 0) io_->close(fd_);
}

Result<void> DurableFile::append(std::span<const std::byte> bytes) {
  // Appends go to the end of the file, so the remains of an earlier failed
  // append must go first.
  VELUMI_TRY(repair());
  // A failed write may have left some bytes behind; `size_` has not moved yet, so it still marks
  // where to cut.
  if (auto written = write_all(*io_, fd_, bytes, path_.string()); !written) {
    cut_back();
    return written;
  }
  size_ += bytes.size();
  return {};
}

Result<void> DurableFile::sync() {
  if (io_->fdatasync(fd_) != 0)
    return fail(Error::from_errno(fmt::format("failed to sync `{}`", path_.string()), errno));
  return {};
}

// With 100 bytes in the file and 20 appended, `size_` is 120 when the sync runs; if that fails it
// returns to 100 and the file is cut there.
Result<void> DurableFile::append_and_sync(std::span<const std::byte> bytes) {
  const std::uint64_t before = size_;
  VELUMI_TRY(append(bytes));
  if (auto synced = sync(); !synced) {
    size_ = before;
    cut_back();
    return synced;
  }
  return {};
}

Result<void> DurableFile::truncate(std::uint64_t length) {
  const auto failure = [&](Error cause) {
    return fail(Error(fmt::format("failed to truncate `{}` to {} bytes", path_.string(), length))
                    .caused_by(cause));
  };
  // Without this check ftruncate would lengthen the file with zero bytes.
  if (length > size_) return failure(Error(fmt::format("the file holds only {} bytes", size_)));
  if (io_->ftruncate(fd_, static_cast<off_t>(length)) != 0) return failure(Error(std::strerror(errno)));
  size_ = length;
  // Cutting to at most `size_` also removes whatever a failed append left after it.
  dirty_tail_ = false;
  if (auto synced = sync(); !synced) return failure(synced.error());
  return {};
}

void DurableFile::cut_back() {
  if (io_->ftruncate(fd_, static_cast<off_t>(size_)) == 0) {
    // Best effort: the bytes cut off were never reported as durable, so a
    // crash that brings them back leaves a torn frame at the very end, which
    // a reader of the log already has to expect.
    io_->fdatasync(fd_);
    return;
  }
  // Saved at once, since later calls may change errno before the message is built.
  const int errnum = errno;
  dirty_tail_ = true;
  log::warn("velumi_base::fs", "could not cut a failed append back; retrying before the next append",
            {{"path", path_.string()}, {"length", size_}, {"error", std::string(std::strerror(errnum))}});
}

// Unlike `cut_back`, a failure here is returned and the flag stays set, so no append is written
// behind leftover bytes.
Result<void> DurableFile::repair() {
  if (!dirty_tail_) return {};
  if (io_->ftruncate(fd_, static_cast<off_t>(size_)) != 0)
    return fail(Error::from_errno(
        fmt::format("failed to cut `{}` back to {} bytes after a failed append", path_.string(), size_), errno));
  dirty_tail_ = false;
  return {};
}

}  // namespace velumi
