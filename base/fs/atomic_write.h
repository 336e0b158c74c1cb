#pragma once
// Replacing a file so that a reader, or the disk after a crash, sees either
// the old content or the new, never a part of it: the bytes go to a temporary
// directory beside the target, are synced, and are renamed over the target;
// then the directory holding the target is synced so the rename itself lasts.

#include <cstddef>
#include <filesystem>
#include <span>

#include "base/error/error.h"
#include "base/fs/file_io.h"

namespace velumi {

// Writes `bytes` as the file at `path`, creating or replacing it.
//
// The temporary directory is named ".atomicwrite" followed by six random
// characters and holds "tmpfile.tmp"; it is removed on success and failure
// alike, so only a process that dies midway leaves one behind. On failure
// before the rename the old file is untouched; when only the final sync of
// the directory fails, the new content is in place but the error is still
// returned, since the rename may not survive a crash. Errors read
// "failed to write `{path}`: …" over the step that failed.
Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                   FileIo& io = system_file_io());

}  // namespace velumi
