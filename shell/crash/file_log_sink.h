#pragma once
// The local log: every record, with a UTC time, appended to a file under
// the data root ("logs/velumi.log"). The file is bounded: a record that
// would take it past `max_bytes` first moves it aside as "velumi.log.1"
// (the one before becomes "velumi.log.2", and so on up to `kept_files`; the
// oldest is dropped) and starts a new one. A record is written whole, with
// one write, to one file; a single record longer than the bound fills a
// file alone.
//
// Several processes on one data root share the file: each checks before a
// record that the name still names the file it holds (another may have
// moved it aside) and counts the bytes the others wrote, and the file is
// moved aside under a lock on it, so that two processes never both move
// the same file.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "base/log/log.h"

namespace velumi::shell {

struct LogFileLimits {
  std::uint64_t max_bytes = 10ull << 20;
  std::size_t kept_files = 2;  // older files beside the current one
};

class FileLogSink : public log::Sink {
 public:
  static Result<std::shared_ptr<FileLogSink>> open(const std::string& path, LogFileLimits limits = {});
  ~FileLogSink() override;
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;
  void write(const log::Record& record) override;

 private:
  FileLogSink(std::string path, LogFileLimits limits, int fd) : path_(std::move(path)), limits_(limits), fd_(fd) {}
  // Reopens the name when it no longer names the file held.
  void follow_the_name();
  // Moves the file aside when `incoming` more bytes would pass the bound.
  void rotate_before(std::size_t incoming);
  void reopen();

  std::mutex mutex_;
  const std::string path_;
  const LogFileLimits limits_;
  int fd_;
};

}  // namespace velumi::shell
