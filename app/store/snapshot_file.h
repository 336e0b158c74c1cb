#pragma once
// "scene.bin", the snapshot of a project: one `SceneFile` {seq, scene}.
// It is only ever replaced whole, by an atomic rename of a synced temporary
// file, so a reader sees the old snapshot or the new one, never a part.
//
// Compaction writes a snapshot and then empties the log, in three steps that
// the owner of the locks runs:
//
//   SceneFile copy{history.seq(), scene};            // history lock, then scene read lock
//   write_snapshot(dir / "scene.bin", copy.seq, copy.scene);   // no lock held
//   history.truncate_log_after_snapshot(copy.seq);    // history lock
//
// A frame appended between the copy and the truncation keeps the log whole
// until the next compaction (replay skips the frames the snapshot holds).

#include <cstdint>
#include <filesystem>

#include "app/store/history.h"
#include "app/store/scene_codec.h"
#include "base/error/error.h"
#include "base/fs/file_io.h"
#include "core/scene/scene.h"

namespace velumi::app::store {

// Fails with "encode snapshot" or "write scene.bin atomically"; the previous
// snapshot is then untouched.
Result<void> write_snapshot(const std::filesystem::path& file, std::uint64_t seq, const core::Scene& scene,
                            FileIo& io = system_file_io());

// Reads "scene.bin". Fails with "read {path}" or "decode {path}" over the
// codec error.
Result<SceneFile> read_snapshot(const std::filesystem::path& file);

// The whole compaction for a caller that holds no locks of its own (tests,
// tools, single-threaded owners): snapshot, then the log emptied.
Result<void> compact(const std::filesystem::path& snapshot_file, History& history, const core::Scene& scene,
                     FileIo& io = system_file_io());

}  // namespace velumi::app::store
