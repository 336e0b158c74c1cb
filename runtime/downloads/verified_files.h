#pragma once
// What a package check learned by hashing: for each file, the identity it
// had then (size, change and modification times, device and inode) and its
// digest. The next check trusts a file whose identity is unchanged and
// hashes only the others, so a start does not re-read every library of a
// package. Any write to a file, a copy over it or a rename in its place
// changes its identity, so a damaged install is still hashed and caught.
//
// The record is the file ".verified" in the package directory, a line a
// file: name, size, ctime and mtime in nanoseconds, device, inode and the
// digest, separated by tabs. A record that cannot be read is an empty one.
// File times tick coarsely: an entry for a file changed no earlier than the
// record was written could hide a later write in the same tick, so it is not
// trusted (the file is hashed and the record written again).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::runtime {

struct FileIdentity {
  std::uintmax_t size = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file; none when it is missing or not a regular file.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

class VerifiedFiles {
 public:
  static VerifiedFiles read(const std::filesystem::path& package_dir);

  // The digest recorded for `file` when it still has the identity it had then.
  std::optional<std::string> digest_if_unchanged(std::string_view file, const FileIdentity& identity) const;

  void record(const std::string& file, const FileIdentity& identity, std::string digest);
  bool changed() const { return changed_; }

  // Replaces the record in the directory ("failed to write `{}`").
  Result<void> write(const std::filesystem::path& package_dir) const;

 private:
  struct Entry {
    FileIdentity identity;
    std::string digest;
  };
  bool trusted(const Entry& entry) const;

  std::map<std::string, Entry, std::less<>> entries_;
  std::int64_t written_ns_ = 0;  // when the record read was written
  bool changed_ = false;
};

}  // namespace velumi::runtime
