#pragma once
// The bytes of a weight file, memory-mapped or held in memory, shared by every
// tensor made from them so that the bytes outlive the file's reader.
//
// A mapping is private and copy-on-write: a tensor that is written to in place
// gets its own pages and never changes the file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "base/error/error.h"

namespace velumi::ml {

class MappedBytes {
 public:
  static Result<MappedBytes> map_file(const std::filesystem::path& path);
  static MappedBytes from_vector(std::vector<std::uint8_t> bytes);
  // Bytes that outlive every reader, such as the executable's own read-only
  // data; nothing is copied. Tensors over them must not be written to.
  static MappedBytes borrow_static(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Writable only in the copy-on-write sense above.
  std::uint8_t* mutable_data() const { return const_cast<std::uint8_t*>(bytes_.data()); }
  // Keeps the bytes alive; tensors made from the bytes hold a copy.
  const std::shared_ptr<void>& owner() const { return owner_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<void> owner_;
};

}  // namespace velumi::ml
