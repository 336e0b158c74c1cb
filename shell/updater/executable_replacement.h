#pragma once
// Putting a new executable in place of the running one: the executable of
// the update package (see package_unpacking.h), given as the bytes whose
// signature was checked, is unpacked into a temporary folder beside the
// executable, made executable and synced, then renamed over the old one in
// its own folder, so that the old file stays whole until the one atomic
// step that replaces it. Nothing is left behind when any step fails.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error/error.h"
#include "shell/updater/package_unpacking.h"

namespace velumi::shell {

// "Velumi is installed in a folder you cannot write: `{folder}`", over the
// system's reason; for a permission or read-only file system failure.
bool is_unwritable_folder_errno(int error);
Error unwritable_folder_error(const std::filesystem::path& folder, int error);

// Unpacking stops past `max_unpacked_bytes` (see `unpack_packaged_executable`).
Result<void> replace_executable(std::span<const std::byte> package, const std::filesystem::path& executable,
                                std::uint64_t max_unpacked_bytes);

}  // namespace velumi::shell
