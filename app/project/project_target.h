#pragma once
// What opening or creating a project directory checks before anything is
// written, so that a refused target leaves no trace (no blobs, cache or lock
// made in a directory that is no project) and callers can check before they
// close the project that is open.

#include <filesystem>

#include "base/error/error.h"

namespace velumi::app {

// For opening: a directory holding a snapshot or a manifest ("not a project
// directory: {dir}", "missing project.toml at {path}"). For creating: a
// missing or empty directory ("project directory not empty: {dir}").
Result<void> check_project_target(const std::filesystem::path& dir, bool for_create);

}  // namespace velumi::app
