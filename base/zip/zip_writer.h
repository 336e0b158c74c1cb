#pragma once
// A small zip writer over zlib: builds a whole archive in memory (local
// headers, entry data, central directory) with stored or deflated entries.
//
// Every entry carries the time 1980-01-01 00:00:00, the earliest a zip can
// hold, so that the same files always give the same bytes. Directory
// entries carry the Unix mode 40755, files 100644. Names with non-ASCII
// characters are flagged as UTF-8. No zip64: an archive that would need it
// (an entry or the archive of 4 GiB or more, more than 65535 entries) is
// refused with an error.
//
//   ZipWriter zip;
//   zip.add_directory("blobs/");
//   zip.add_file("blobs/ab/cd", bytes, ZipMethod::stored);
//   auto archive = std::move(zip).finish();

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace velumi::zip {

enum class ZipMethod : std::uint16_t { stored = 0, deflated = 8 };

class ZipWriter {
 public:
  // A directory entry; "/" is appended to `name` unless it already ends
  // with "/" or "\".
  Result<void> add_directory(std::string_view name);
  // A file entry holding `data`, deflated at zlib's default level or stored.
  Result<void> add_file(std::string_view name, std::span<const std::uint8_t> data, ZipMethod method);
  Result<void> add_file(std::string_view name, std::string_view data, ZipMethod method);

  // Writes the central directory and hands over the archive's bytes.
  Result<std::vector<std::uint8_t>> finish() &&;

  std::size_t entry_count() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    ZipMethod method;
    std::uint32_t crc;
    std::uint32_t compressed_size;
    std::uint32_t size;
    std::uint32_t local_offset;
    std::uint32_t external_attributes;
  };

  Result<void> add(std::string_view name, std::span<const std::uint8_t> data, ZipMethod method,
                   std::uint32_t unix_mode);

  std::vector<std::uint8_t> out_;
  std::vector<Entry> entries_;
};

}  // namespace velumi::zip
