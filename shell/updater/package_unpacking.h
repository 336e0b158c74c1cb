#pragma once
// Taking the executable out of an update package: a gzip-compressed tar
// whose entry `velumi` (the entry nearest the root whose file name is that,
// ignoring ASCII case) is the new executable. Only a plain file is taken:
// an entry of that name that is a symbolic or hard link, a device, a pipe
// or a socket refuses the package, whatever else it holds. The package is
// signed, but its unpacking is bounded all the same: the tar stream it
// unpacks to, entries skipped included, may not exceed the bound given.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error/error.h"

namespace velumi::shell {

// The file name of the executable inside an update package.
inline constexpr const char* kPackagedExecutable = "velumi";

// Writes the package's executable to `output` (a new file). Failures read
// as the package's: "it holds no `velumi`", "its `velumi` is a symbolic
// link, not a plain file", "it unpacks to more than {} bytes", …
Result<void> unpack_packaged_executable(std::span<const std::byte> package, const std::filesystem::path& output,
                                        std::uint64_t max_unpacked_bytes);

}  // namespace velumi::shell
