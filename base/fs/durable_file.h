#pragma once
// An append-only file whose appends either land whole or not at all, for logs
// that must survive a crash frame by frame (the operation log of a project).
// A writer appends a frame and syncs before it reports success; when an
// append or its sync fails, the file is cut back to where it ended before, so
// no partial frame stays in front of later ones.
//
// Not safe for concurrent use: the owner serialises calls (the history lock).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error/error.h"
#include "base/fs/file_io.h"

namespace velumi {

class DurableFile {
 public:
  // Opens the file for appending. A missing file is created, and its
  // directory synced so that the new name lasts. Errors read
  // "failed to open `{path}`: …".
  static Result<DurableFile> open(const std::filesystem::path& path, FileIo& io = system_file_io());

  DurableFile(DurableFile&& other) noexcept;
  DurableFile& operator=(DurableFile&& other) noexcept;
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  // Appends all of `bytes` or none: after a failed or short write the file is
  // cut back to its previous length before the error is returned. The bytes
  // are not durable until `sync`. Errors read "failed to write `{path}`: …".
  Result<void> append(std::span<const std::byte> bytes);

  // Makes everything appended so far durable (fdatasync).
  // Errors read "failed to sync `{path}`: …".
  Result<void> sync();

  // `append` then `sync`. When the sync fails the appended bytes are cut off
  // again: the system may already have dropped them from its cache, so the
  // file must not pretend to hold them.
  Result<void> append_and_sync(std::span<const std::byte> bytes);

  // Cuts the file to `length` bytes, which may not exceed `size()`, and syncs.
  // Errors read "failed to truncate `{path}` to {length} bytes: …".
  Result<void> truncate(std::uint64_t length);

  // The length of the file as far as completed appends go.
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  DurableFile(std::filesystem::path path, FileIo& io, int fd, std::uint64_t size);
  // Cuts the file to `size_` after a failed append; remembers when it could not.
  void cut_back();
  Result<void> repair();

  std::filesystem::path path_;
  FileIo* io_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  // True while bytes of a failed append may still follow `size_` on disk.
  bool dirty_tail_ = false;
};

}  // namespace velumi
