#pragma once
// A downloaded update package that only this process can reach. The file
// lies in the executable's folder, where the installation needs to write,
// so that a folder that cannot be written shows before anything is
// downloaded; but it has no name there (it is made unnamed, or unlinked as
// soon as it is made), so nothing can change its bytes between the
// signature check and the installation. Once written it is mapped
// read-only, and the check and the installation read that one mapping: the
// installer unpacks exactly the bytes whose signature it checked.

#include <cstddef>
#include <filesystem>
#include <span>

#include "base/error/error.h"

namespace velumi::shell {

class StagedPackage {
 public:
  // An empty package file in `folder`, open for writing.
  static Result<StagedPackage> create(const std::filesystem::path& folder);

  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage();

  // Where the download is written, until `seal`.
  int fd() const { return fd_; }
  // Maps what was written and closes the file: nothing is written after.
  Result<void> seal();
  // The sealed bytes.
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  explicit StagedPackage(int fd) : fd_(fd) {}

  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velumi::shell
