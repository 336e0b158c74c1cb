/*
 * Each added entry goes straight into one growing buffer as a local header followed by its body,
 * while a record of the same facts is kept aside. Finishing walks those records to write the
 * central directory, then the end record that tells where the directory lies. Files and
 * directories meet in `add`, whose limit checks all come before the first byte is appended, so a
 * refused entry leaves the archive as it was. Offsets are positions in the buffer, and finishing
 * moves that buffer out, so it has to be the last call.
 */
#include "base/zip/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace velumi::zip {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
// Version 2.0: deflate and directories. "Made by" names Unix (3) so that
// readers take the mode from the high half of the external attributes.
constexpr std::uint16_t kVersionNeeded = 20;
// The high byte is the system and the low byte the version, giving 0x0314.
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;
constexpr std::uint16_t kFlagUtf8Name = 1 << 11;
// 1980-01-01 00:00:00 in MS-DOS form: the date packs (year - 1980, month, day).
constexpr std::uint16_t kDosTime = 0;
// Month and day count from 1, so the earliest date is 0x0021 and not zero.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint32_t kDirectoryMode = 040755;
constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kMsDosDirectoryAttribute = 0x10;
// In a 32-bit zip field the all-ones value points to a zip64 record, so the size checks use >= and
// refuse this value too.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Writes the low byte first whatever the host's byte order; `put32` does the same, so 0x04034b50
// comes out as 50 4b 03 04.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Without the cast, a byte such as 0xC3 would be negative where char is signed and would pass as
// ASCII.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint16_t flags_for(std::string_view name) { return is_ascii(name) ? 0 : kFlagUtf8Name; }

// The output starts at zlib's upper bound for this input, so that one deflate call with Z_FINISH
// can end the stream. `add` has already refused data too long for the 32-bit input count.
Result<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> data) {
  z_stream stream{};
  // Negative window bits: raw deflate, without the zlib header and trailer.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("failed to start deflate");
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  std::size_t produced = stream.total_out;
  // Comes before the status check so that zlib's state is freed on failure as well.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return fail("failed to deflate entry: zlib status {}", status);
  out.resize(produced);
  return out;
}

}  // namespace

Result<void> ZipWriter::add_directory(std::string_view name) {
  std::string dir(name);
  // An empty name becomes "/".
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir.push_back('/');
  return add(dir, {}, ZipMethod::stored, kDirectoryMode);
}

Result<void> ZipWriter::add_file(std::string_view name, std::span<const std::uint8_t> data, ZipMethod method) {
  return add(name, data, method, kFileMode);
}

Result<void> ZipWriter::add_file(std::string_view name, std::string_view data, ZipMethod method) {
  return add_file(name, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, method);
}

Result<void> ZipWriter::add(std::string_view name, std::span<const std::uint8_t> data, ZipMethod method,
                            std::uint32_t unix_mode) {
  if (name.size() > 0xFFFF) return fail("failed to add zip entry: name of {} bytes is too long", name.size());
  if (entries_.size() >= 0xFFFF) return fail("failed to add zip entry `{}`: too many entries", name);
  if (data.size() >= kMax32 || out_.size() >= kMax32)
    return fail("failed to add zip entry `{}`: archive too large", name);

  std::vector<std::uint8_t> deflated;
  std::span<const std::uint8_t> body = data;
  if (method == ZipMethod::deflated) {
    deflated = VELUMI_TRY_CONTEXT(deflate_raw(data), "failed to add zip entry `{}`", name);
    body = deflated;
  }
  // 30 is the local header's fixed part, so a 5-byte name with a 10-byte body takes 45 bytes. The
  // body is counted, not the data, because deflating can make incompressible input longer.
  if (out_.size() + 30 + name.size() + body.size() >= kMax32)
    return fail("failed to add zip entry `{}`: archive too large", name);

  Entry entry;
  entry.name = std::string(name);
  entry.method = method;
  // The checksum covers the uncompressed data, whichever method is used.
  entry.crc = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
  entry.compressed_size = static_cast<std::uint32_t>(body.size());
  entry.size = static_cast<std::uint32_t>(data.size());
  // Taken before the header is appended, so it points at the entry's signature.
  entry.local_offset = static_cast<std::uint32_t>(out_.size());
  // A directory gives 0x41ED0010: mode 040755 in the high half, the MS-DOS directory bit in the
  // low.
  entry.external_attributes = (unix_mode << 16) | ((unix_mode & 040000) ? kMsDosDirectoryAttribute : 0);

  put32(out_, kLocalHeaderSignature);
  put16(out_, kVersionNeeded);
  put16(out_, flags_for(name));
  put16(out_, static_cast<std::uint16_t>(method));
  put16(out_, kDosTime);
  put16(out_, kDosDate);
  put32(out_, entry.crc);
  put32(out_, entry.compressed_size);
  put32(out_, entry.size);
  put16(out_, static_cast<std::uint16_t>(name.size()));
  put16(out_, 0);  // no extra field
  out_.insert(out_.end(), name.begin(), name.end());
  out_.insert(out_.end(), body.begin(), body.end());
  entries_.push_back(std::move(entry));
  return {};
}

Result<std::vector<std::uint8_t>> ZipWriter::finish() && {
  std::uint64_t directory_offset = out_.size();
  for (const Entry& e : entries_) {
    put32(out_, kCentralHeaderSignature);
    put16(out_, kVersionMadeBy);
    put16(out_, kVersionNeeded);
    put16(out_, flags_for(e.name));
    put16(out_, static_cast<std::uint16_t>(e.method));
    put16(out_, kDosTime);
    put16(out_, kDosDate);
    put32(out_, e.crc);
    put32(out_, e.compressed_size);
    put32(out_, e.size);
    put16(out_, static_cast<std::uint16_t>(e.name.size()));
    put16(out_, 0);  // extra field
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk number
    put16(out_, 0);  // internal attributes
    put32(out_, e.external_attributes);
    put32(out_, e.local_offset);
    out_.insert(out_.end(), e.name.begin(), e.name.end());
  }
  // Measured before the end record is appended, so it covers only the directory: 46 bytes plus the
  // name for each entry.
  std::uint64_t directory_size = out_.size() - directory_offset;
  if (directory_offset >= kMax32 || directory_size >= kMax32)
    return fail("failed to finish zip archive: archive too large");
  put32(out_, kEndOfCentralDirectorySignature);
  put16(out_, 0);  // this disk
  put16(out_, 0);  // disk of the central directory
  // Entries on this disk, then in total; `add` keeps the count within 16 bits.
  put16(out_, static_cast<std::uint16_t>(entries_.size()));
  put16(out_, static_cast<std::uint16_t>(entries_.size()));
  put32(out_, static_cast<std::uint32_t>(directory_size));
  put32(out_, static_cast<std::uint32_t>(directory_offset));
  put16(out_, 0);  // comment length
  entries_.clear();
  return std::move(out_);
}

}  // namespace velumi::zip
