#pragma once
// Reading a whole file into memory, for blobs, snapshots and other files that
// are consumed at once.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "base/error/error.h"
#include "base/fs/file_io.h"

namespace velumi {

// The file's bytes. Errors read "failed to read `{path}`: …" over the cause
// ("No such file or directory", …).
Result<std::vector<std::byte>> read_file(const std::filesystem::path& path, FileIo& io = system_file_io());

}  // namespace velumi
