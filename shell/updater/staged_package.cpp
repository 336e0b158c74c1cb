/*
 * Holds a package in a nameless file through two states: open for writing, with a descriptor and
 * no mapping, and then sealed, with the descriptor closed and the bytes mapped. `create` prefers
 * an unnamed file and falls back to a named one that it unlinks. The download must be complete
 * before `seal`, which fixes the size.
 */
#include "shell/updater/staged_package.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "shell/updater/executable_replacement.h"

namespace velumi::shell {
namespace fs = std::filesystem;
namespace {

Error create_error(const fs::path& folder, int error) {
  if (is_unwritable_folder_errno(error)) return unwritable_folder_error(folder, error);
  return Error::from_errno(fmt::format("failed to create a file in `{}`", folder.string()), error);
}

// A file system without unnamed files: a named one, unlinked at once.
Result<int> create_unlinked(const fs::path& folder) {
  std::string name = (folder / ".velumi-update-XXXXXX").string();
  // Replaces the X characters in `name` itself, so the unlink below gets the real path. The open
  // descriptor keeps the file alive after that.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(create_error(folder, errno));
  if (::unlink(name.c_str()) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(Error::from_errno(fmt::format("failed to remove `{}`", name), error));
  }
  return fd;
}

}  // namespace

Result<StagedPackage> StagedPackage::create(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EOPNOTSUPP comes from a file system without O_TMPFILE, EISDIR from a kernel that does not know
  // the flag. Other errors, such as a missing permission, go straight to the report below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) fd = VELUMI_TRY_VALUE(create_unlinked(folder));
  if (fd < 0) return fail(create_error(folder, errno));
  return StagedPackage(fd);
}

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// Covers both states, and a moved-from object, which has neither mapping nor descriptor.
StagedPackage::~StagedPackage() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
}

Result<void> StagedPackage::seal() {
  if (fd_ < 0) return fail("the update package is sealed already");
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return fail(Error::from_errno("failed to read the update package", errno));
  size_ = static_cast<std::size_t>(info.st_size);
  // An empty file cannot be mapped; it still seals, with an empty span.
  if (size_ > 0) {
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (data == MAP_FAILED) {
      // Keeps `bytes()` from pairing a null pointer with a nonzero length; the descriptor stays
      // open.
      size_ = 0;
      return fail(Error::from_errno("failed to read the update package", errno));
    }
    data_ = data;
  }
  ::close(std::exchange(fd_, -1));
  return {};
}

}  // namespace velumi::shell
