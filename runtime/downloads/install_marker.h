#pragma once
// The install marker of a runtime package: the file ".installed" in the
// package directory, whose content states exactly what was installed. A
// package counts as installed only while its marker equals, byte for byte,
// the text the running build expects, and every library the marker vouches
// for is there. An install empties the directory first
// (`reset_package_dir`) and writes the marker last.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::runtime {

// Whether the marker holds exactly `expected` (never fails: any problem reads as no).
bool marker_matches(const std::filesystem::path& package_dir, std::string_view expected);

// `marker_matches`, and each of `libraries` is a regular file in the directory.
bool package_installed(const std::filesystem::path& package_dir, std::string_view expected,
                       std::span<const std::string> libraries);

// Removes the directory with everything in it (a regular file there is not
// removed: "failed to reset `{}`"), then creates it again with its parents
// ("failed to create `{}`").
Result<void> reset_package_dir(const std::filesystem::path& package_dir);

// Writes `text` as the marker, replacing any earlier one
// ("failed to write install marker in `{}`").
Result<void> write_install_marker(const std::filesystem::path& package_dir, std::string_view text);

}  // namespace velumi::runtime
