/*
 * Writes and reads a project's snapshot file, and runs the compaction that lets the log be
 * emptied. The scene goes through the codec to an atomic write, and comes back through a
 * whole-file read and a decode. A failing step names itself and carries its cause beneath.
 */
#include "app/store/snapshot_file.h"

#include <span>

#include "base/fs/atomic_write.h"
#include "base/fs/read_file.h"

namespace velumi::app::store {

Result<void> write_snapshot(const std::filesystem::path& file, std::uint64_t seq, const core::Scene& scene,
                            FileIo& io) {
  auto bytes = encode_scene_file(seq, scene);
  if (!bytes) return fail(Error("encode snapshot").caused_by(bytes.error().to_string()));
  if (auto written = write_file_atomically(file, std::as_bytes(std::span(*bytes)), io); !written)
    return fail(Error("write scene.bin atomically").caused_by(written.error()));
  return {};
}

Result<SceneFile> read_snapshot(const std::filesystem::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return fail(Error("read {}", file.string()).caused_by(bytes.error()));
  auto decoded = decode_scene_file(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!decoded) return fail(Error("decode {}", file.string()).caused_by(decoded.error().to_string()));
  return std::move(*decoded);
}

Result<void> compact(const std::filesystem::path& snapshot_file, History& history, const core::Scene& scene,
                     FileIo& io) {
  // The snapshot and the truncation share this one number, and a failed write returns before the
  // log is touched.
  const std::uint64_t seq = history.seq();
  VELUMI_TRY(write_snapshot(snapshot_file, seq, scene, io));
  VELUMI_TRY(history.truncate_log_after_snapshot(seq));
  return {};
}

}  // namespace velumi::app::store
