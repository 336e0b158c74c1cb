#pragma once
// A FileIo that passes every call to the system except those a test marks to
// fail, and that can make writes short.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>

#include "base/fs/file_io.h"

namespace velumi {

class FaultyFileIo : public FileIo {
 public:
  enum class Call { mkdtemp, open, close, write, fsync, fdatasync, ftruncate, rename };

  // Fails `call` with `errnum` once `after` more uses of it have succeeded,
  // `times` times in a row (by default for good).
  void fail(Call call, int errnum = EIO, int after = 0, int times = 1 << 30) {
    faults_[call] = Fault{errnum, calls(call) + after, times};
  }
  // Each write accepts at most this many bytes (0: writes accept nothing).
  std::size_t write_limit = SIZE_MAX;

  int calls(Call call) const {
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
  }

  int open(const char* path, int flags, mode_t mode) override {
    return faulty(Call::open) ? -1 : FileIo::open(path, flags, mode);
  }
  int close(int fd) override {
    // The descriptor is released even when close reports an error.
    const bool fails = faulty(Call::close);
    const int result = FileIo::close(fd);
    return fails ? -1 : result;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (faulty(Call::write)) return -1;
    return FileIo::write(fd, data, std::min(size, write_limit));
  }
  int fsync(int fd) override { return faulty(Call::fsync) ? -1 : FileIo::fsync(fd); }
  int fdatasync(int fd) override { return faulty(Call::fdatasync) ? -1 : FileIo::fdatasync(fd); }
  int ftruncate(int fd, off_t length) override {
    return faulty(Call::ftruncate) ? -1 : FileIo::ftruncate(fd, length);
  }
  int rename(const char* from, const char* to) override {
    return faulty(Call::rename) ? -1 : FileIo::rename(from, to);
  }
  char* mkdtemp(char* path_template) override {
    return faulty(Call::mkdtemp) ? nullptr : FileIo::mkdtemp(path_template);
  }

 private:
  struct Fault {
    int errnum;
    int after;
    int times;
  };

  bool faulty(Call call) {
    const int index = counts_[call]++;
    auto it = faults_.find(call);
    if (it == faults_.end()) return false;
    const Fault& f = it->second;
    if (index < f.after || index >= f.after + f.times) return false;
    errno = f.errnum;
    return true;
  }

  std::map<Call, Fault> faults_;
  std::map<Call, int> counts_;
};

}  // namespace velumi
