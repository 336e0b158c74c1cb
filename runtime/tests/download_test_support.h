#pragma once
// Helpers of the download tests: a file's bytes, and the progress records
// a subscriber holds right now.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/sync/broadcast.h"
#include "runtime/downloads/download_progress.h"

namespace velumi::runtime::testing_support {

// The model repository the fake hub serves.
inline constexpr std::string_view kRepo = "brightfen/tiny-model";

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<DownloadProgress> drain(sync::Subscriber<DownloadProgress>& progress) {
  std::vector<DownloadProgress> out;
  for (;;) {
    auto r = progress.try_recv();
    if (auto* record = std::get_if<DownloadProgress>(&r))
      out.push_back(*record);
    else
      return out;
  }
}

}  // namespace velumi::runtime::testing_support
