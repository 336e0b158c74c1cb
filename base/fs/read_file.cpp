#include "base/fs/read_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace velumi {

Result<std::vector<std::byte>> read_file(const std::filesystem::path& path, FileIo& io) {
  const auto failure = [&](int errnum) {
    return fail(Error::from_errno(fmt::format("failed to read `{}`", path.string()), errnum));
  };
  const int fd = io.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return failure(errno);

  // The size is only a hint: the file may grow or shrink while it is read,
  // and some files (under /proc) report 0.
  const off_t hint = io.size(fd);
  std::vector<std::byte> bytes(hint > 0 ? static_cast<std::size_t>(hint) + 1 : 4096);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = io.read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int errnum = errno;
      io.close(fd);
      return failure(errnum);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  io.close(fd);
  bytes.resize(filled);
  return bytes;
}

}  // namespace velumi
