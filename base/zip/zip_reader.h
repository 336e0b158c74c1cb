#pragma once
// Reading a zip archive held in memory, entry by entry, through libarchive
// (so archives made by other tools read as well as ours). Entries come in
// the order of the central directory; contents are read in chunks, so a
// caller can stop long before a declared or real size is reached.
//
//   auto zip = ZipReader::open(bytes);          // bytes must outlive the reader
//   while (auto entry = VELUMI_TRY_VALUE(zip->next())) {
//     std::uint8_t buf[65536];
//     while (auto n = VELUMI_TRY_VALUE(zip->read(buf))) consume(buf, n);
//   }

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error/error.h"

namespace velumi::zip {

enum class ZipEntryType { file, directory, symlink, other };

struct ZipEntryInfo {
  // The name as stored, bytes unchanged (not necessarily UTF-8).
  std::string name;
  ZipEntryType type = ZipEntryType::file;
  // What the archive claims; never to be trusted for reserving memory.
  std::optional<std::uint64_t> declared_size;
};

class ZipReader {
 public:
  // Fails when the bytes are not a zip archive (the reason is libarchive's).
  static Result<ZipReader> open(std::span<const std::uint8_t> bytes);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The next entry, or nothing after the last.
  Result<std::optional<ZipEntryInfo>> next();
  // Reads up to `buffer.size()` decompressed bytes of the current entry;
  // 0 at its end.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velumi::zip
