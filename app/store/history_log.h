#pragma once
// The writer of a project's operation log "history.log": a plain sequence of
// frames, each a 4-byte little-endian body length and a `LogFrame` body.
// Every append is written and synced before it returns; a failed append is
// cut off again (by `DurableFile`), so a partial frame never stands in front
// of later ones.

#include <cstdint>
#include <filesystem>

#include "base/error/error.h"
#include "base/fs/durable_file.h"
#include "base/fs/file_io.h"
#include "core/op/op.h"

namespace velumi::app::store {

// The largest body a frame's 4-byte length can announce, plus one.
inline constexpr std::uint64_t kMaxFrameBody = std::uint64_t{1} << 32;

class HistoryLog {
 public:
  // Opens the log for appending, creating it when missing.
  // Fails with "open history log {path}".
  static Result<HistoryLog> open(const std::filesystem::path& path, FileIo& io = system_file_io());

  // Writes one frame and syncs it. Fails with "encode log frame", "log frame
  // too large", or the I/O error itself; the file then ends where it did.
  Result<void> append(std::uint64_t seq, const core::Op& op);

  // Empties the log (compaction, once the snapshot is in place).
  // Fails with "truncate history log {path}".
  Result<void> truncate();

  // Cuts the log back to `length` bytes: the end of its last good frame,
  // so that frames appended after a damaged tail stay readable.
  Result<void> cut_to(std::uint64_t length);

  std::uint64_t size() const { return file_.size(); }
  const std::filesystem::path& path() const { return file_.path(); }

 private:
  explicit HistoryLog(DurableFile file) : file_(std::move(file)) {}

  DurableFile file_;
};

}  // namespace velumi::app::store
