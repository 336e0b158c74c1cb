/*
 * Gives weight bytes from a mapped file, a vector or static data one common form, a span and an
 * owner. The owner is a type-erased shared pointer that still destroys the right object, unmapping
 * the file or freeing the vector when its last copy goes. Borrowed bytes have no owner.
 */
#include "ml/common/weights/mapped_bytes.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velumi::ml {
namespace {

struct Mapping {
  void* address = nullptr;
  std::size_t length = 0;
  ~Mapping() {
    // The address stays null for an empty file or a failed mmap, and then there is nothing to
    // unmap.
    if (address != nullptr) ::munmap(address, length);
  }
};

}  // namespace

Result<MappedBytes> MappedBytes::map_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(fmt::format("failed to open `{}`", path.string()), errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(fmt::format("failed to stat `{}`", path.string()), err));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("`{}` is not a regular file", path.string());
  }
  auto mapping = std::make_shared<Mapping>();
  MappedBytes result;
  auto length = static_cast<std::size_t>(info.st_size);
  if (length > 0) {
    // A private mapping may be writable although the descriptor is read-only, and it stays valid
    // after the descriptor is closed.
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    int err = errno;
    ::close(fd);
    if (address == MAP_FAILED) return fail(Error::from_errno(fmt::format("failed to map `{}`", path.string()), err));
    mapping->address = address;
    mapping->length = length;
    result.bytes_ = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(address), length);
  } else {
    ::close(fd);
  }
  result.owner_ = std::move(mapping);
  return result;
}

MappedBytes MappedBytes::from_vector(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  MappedBytes result;
  result.bytes_ = std::span<const std::uint8_t>(owned->data(), owned->size());
  result.owner_ = std::move(owned);
  return result;
}

MappedBytes MappedBytes::borrow_static(std::span<const std::uint8_t> bytes) {
  MappedBytes result;
  result.bytes_ = bytes;
  return result;
}

}  // namespace velumi::ml
