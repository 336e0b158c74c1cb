#pragma once
// Putting a new executable in place of the running one: the update package
// (a gzip-compressed tar holding `velumi`) is unpacked into a temporary
// folder beside the executable, the new file made executable and synced,
// then renamed over the old one in its own folder, so that the old file
// stays whole until the one atomic step that replaces it. Nothing is left
// behind when any step fails.

#include <filesystem>

#include "base/error/error.h"

namespace velumi::shell {

// The file name of the executable inside an update package.
inline constexpr const char* kPackagedExecutable = "velumi";

// "Velumi is installed in a folder you cannot write: `{folder}`", over the
// system's reason; for a permission or read-only file system failure.
bool is_unwritable_folder_errno(int error);
Error unwritable_folder_error(const std::filesystem::path& folder, int error);

Result<void> replace_executable(const std::filesystem::path& package, const std::filesystem::path& executable);

}  // namespace velumi::shell
