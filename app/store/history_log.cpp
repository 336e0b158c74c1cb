/*
 * Turns each operation into a length-prefixed frame with `encode_log_frame` and leaves the file
 * work to `DurableFile`; failures come back as a `Result` for the caller to handle.
 */
#include "app/store/history_log.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "app/store/scene_codec.h"

namespace velumi::app::store {

Result<HistoryLog> HistoryLog::open(const std::filesystem::path& path, FileIo& io) {
  auto file = DurableFile::open(path, io);
  if (!file) return fail(Error("open history log {}", path.string()).caused_by(file.error()));
  return HistoryLog(std::move(*file));
}

Result<void> HistoryLog::append(std::uint64_t seq, const core::Op& op) {
  auto body = encode_log_frame(seq, op);
  if (!body) return fail(Error("encode log frame").caused_by(body.error().to_string()));
  // The limit itself is refused because 2^32 does not fit the `uint32_t` below: the cast would
  // make it 0.
  if (body->size() >= kMaxFrameBody) return fail("log frame too large");
  // Length and body go out in one write.
  std::vector<std::byte> frame(4 + body->size());
  const auto length = static_cast<std::uint32_t>(body->size());
  // Lowest byte first, whatever the host's byte order: a body of 300 bytes gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::byte>(length >> (8 * i));
  std::memcpy(frame.data() + 4, body->data(), body->size());
  return file_.append_and_sync(frame);
}

Result<void> HistoryLog::truncate() {
  if (auto cut = file_.truncate(0); !cut)
    return fail(Error("truncate history log {}", path().string()).caused_by(cut.error()));
  return {};
}

Result<void> HistoryLog::cut_to(std::uint64_t length) {
  // A length at or past the end changes nothing, so this call does not extend the log.
  if (length >= file_.size()) return {};
  if (auto cut = file_.truncate(length); !cut)
    return fail(Error("truncate history log {}", path().string()).caused_by(cut.error()));
  return {};
}

}  // namespace velumi::app::store
