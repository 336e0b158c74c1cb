#pragma once
// One step of one download, as the download service publishes it on its
// progress channel (and the server republishes it as a "downloadProgress"
// event): started, downloading, completed, or failed with a reason.

#include <cstdint>
#include <optional>
#include <string>

namespace velumi::runtime {

struct DownloadStatus {
  enum class State : std::uint8_t { started, downloading, completed, failed };
  State state = State::started;
  std::string reason;  // for `failed` only
  bool operator==(const DownloadStatus&) const = default;
};

struct DownloadProgress {
  std::string id;  // the reporter's name
  std::string filename;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // absent while unknown
  DownloadStatus status;
  bool operator==(const DownloadProgress&) const = default;
};

}  // namespace velumi::runtime
