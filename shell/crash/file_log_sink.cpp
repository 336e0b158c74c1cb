#include "shell/crash/file_log_sink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "shell/crash/level_name.h"

namespace velumi::shell {
namespace {

int open_for_appending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string numbered(const std::string& path, std::size_t n) { return path + "." + std::to_string(n); }

}  // namespace

Result<std::shared_ptr<FileLogSink>> FileLogSink::open(const std::string& path, LogFileLimits limits) {
  const int fd = open_for_appending(path);
  if (fd < 0) return fail(Error::from_errno(fmt::format("failed to open the log file `{}`", path), errno));
  return std::shared_ptr<FileLogSink>(new FileLogSink(path, limits, fd));
}

FileLogSink::~FileLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLogSink::reopen() {
  const int fd = open_for_appending(path_);
  // Without a file the records go on to the old one, if any.
  if (fd < 0) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void FileLogSink::follow_the_name() {
  struct stat named {}, held {};
  if (::stat(path_.c_str(), &named) != 0 || fd_ < 0 || ::fstat(fd_, &held) != 0 || !same_file(named, held)) reopen();
}

void FileLogSink::rotate_before(std::size_t incoming) {
  struct stat held {};
  if (fd_ < 0 || ::fstat(fd_, &held) != 0) return;
  const auto size = static_cast<std::uint64_t>(held.st_size);
  if (size == 0 || size + incoming <= limits_.max_bytes) return;
  // Under the lock, the name must still name this file: a process that
  // moved it aside meanwhile has made a new one, which this one then joins.
  ::flock(fd_, LOCK_EX);
  struct stat named {};
  if (::stat(path_.c_str(), &named) == 0 && same_file(named, held)) {
    if (limits_.kept_files == 0) {
      ::unlink(path_.c_str());
    } else {
      for (std::size_t n = limits_.kept_files; n > 1; --n) ::rename(numbered(path_, n - 1).c_str(), numbered(path_, n).c_str());
      ::rename(path_.c_str(), numbered(path_, 1).c_str());
    }
  }
  ::flock(fd_, LOCK_UN);
  reopen();
}

void FileLogSink::write(const log::Record& record) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string line = fmt::format("{} {} {}\n", stamp, level_name(record.level), record.format_line());
  std::lock_guard lock(mutex_);
  follow_the_name();
  rotate_before(line.size());
  if (fd_ < 0) return;
  // One write of the whole line: appends of other processes land before
  // or after it, never inside.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace velumi::shell
