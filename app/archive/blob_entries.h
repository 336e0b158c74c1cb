#pragma once
// The entries of an archive that land among a project's blobs. The blob
// store names each blob by the BLAKE3 hash of its bytes and trusts a name
// it finds on disk (it never writes a blob twice), so an archive may bring
// blobs only under their own names: a file "blobs/xx/<62 digits>" whose
// bytes hash to those 64 digits, in a shard folder "blobs/xx". Anything
// else there would stand for, or block, another image once its project is
// open.
//
// Other files there (a file manager's ".DS_Store", "Thumbs.db") are not
// blobs: the import leaves them out and names them in the log.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/hash/blake3.h"

namespace velumi::app::archive {

// "blobs/…", a path under the blob folder (relative to the project).
bool is_blob_entry(std::string_view path);

// Whether a folder under "blobs" may be unpacked: a shard "blobs/xx".
bool is_blob_shard_folder(std::string_view path);

// The blob a file entry under "blobs" brings: the hash its name spells;
// none when its name spells no hash.
std::optional<std::string> blob_entry_ref(std::string_view path);

// Hashes a blob entry's bytes as they are unpacked and checks them against
// the reference its name spells.
class BlobEntryCheck {
 public:
  BlobEntryCheck(std::string path, std::string ref) : path_(std::move(path)), ref_(std::move(ref)) {}

  void update(std::span<const std::uint8_t> bytes) { hasher_.update(std::as_bytes(bytes)); }
  // Fails, naming the entry, when the bytes are not the blob the name says.
  Result<void> finish() const;

 private:
  std::string path_;
  std::string ref_;
  Blake3Hasher hasher_;
};

// The entries among the blobs that an import left out, for one log record
// when it ends. Only the first few names are kept: an archive may hold any
// number of them.
class SkippedBlobEntries {
 public:
  static constexpr std::size_t kNamesKept = 32;

  void add(std::string_view path);
  std::size_t count() const { return count_; }
  // "blobs/.DS_Store, blobs/ab/Thumbs.db" (and "… and 3 more" past the kept names).
  std::string names() const;
  // A warning naming them, when there were any.
  void log() const;

 private:
  std::vector<std::string> kept_;
  std::size_t count_ = 0;
};

}  // namespace velumi::app::archive
