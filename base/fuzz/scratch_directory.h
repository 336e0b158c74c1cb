#pragma once
// A private folder for a harness that must go through files: in /dev/shm
// where there is one, so that millions of runs spare the disk, and removed
// when the fuzzer exits.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fuzz/require.h"

namespace velumi::fuzz {

// Made on the first call; `name` goes into the folder's name.
inline const std::filesystem::path& scratch_directory(std::string_view name) {
  static const std::filesystem::path dir = [&] {
    namespace fs = std::filesystem;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / ("velumi-" + std::string(name) + "-XXXXXX")).string();
    require(::mkdtemp(pattern.data()) != nullptr);
    std::atexit([] { fs::remove_all(scratch_directory({})); });
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace velumi::fuzz
