/*
 * Keeps a record that lets a caller skip hashing files whose stat data has not changed. The flow
 * is `read`, then `file_identity` and `digest_if_unchanged` for a file, `record` after a fresh
 * hash, and `write` if `changed` says so. The record file's own modification time decides which
 * entries count.
 */
#include "runtime/downloads/verified_files.h"

#include <sys/stat.h>

#include <charconv>
#include <algorithm>
#include <fstream>
#include <vector>

#include "base/fs/atomic_write.h"
#include "runtime/downloads/sha256_file.h"

namespace velumi::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordName = ".verified";
// The libraries of one package; a longer record is not ours.
constexpr std::size_t kMaxEntries = 256;

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

template <typename Number>
bool parse_number(std::string_view text, Number& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end check refuses trailing text: "12x" parses as 12 but stops early.
  return ec == std::errc{} && end == text.data() + text.size();
}

// Empty fields are kept, so six tabs always make seven fields. The views point into `line` and
// last only as long as its text.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  // `stat` follows links, so a link gets the identity of its target.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{
      .size = static_cast<std::uintmax_t>(info.st_size),
      .ctime_ns = nanoseconds(info.st_ctim),
      .mtime_ns = nanoseconds(info.st_mtim),
      .device = static_cast<std::uint64_t>(info.st_dev),
      .inode = static_cast<std::uint64_t>(info.st_ino),
  };
}

VerifiedFiles VerifiedFiles::read(const fs::path& package_dir) {
  VerifiedFiles record;
  const auto written = file_identity(package_dir / kRecordName);
  if (!written) return record;
  record.written_ns_ = written->mtime_ns;
  std::ifstream in(package_dir / kRecordName, std::ios::binary);
  std::string line;
  while (record.entries_.size() < kMaxEntries && std::getline(in, line)) {
    const auto fields = split_tabs(line);
    Entry entry;
    // One malformed line discards the whole record, including entries already parsed, and so every
    // file is hashed again.
    if (fields.size() != 7 || fields[0].empty() || !parse_number(fields[1], entry.identity.size) ||
        !parse_number(fields[2], entry.identity.ctime_ns) || !parse_number(fields[3], entry.identity.mtime_ns) ||
        !parse_number(fields[4], entry.identity.device) || !parse_number(fields[5], entry.identity.inode) ||
        !is_sha256_hex(fields[6]))
      return {};
    entry.digest = std::string(fields[6]);
    record.entries_.insert_or_assign(std::string(fields[0]), std::move(entry));
  }
  return record;
}

std::optional<std::string> VerifiedFiles::digest_if_unchanged(std::string_view file,
                                                              const FileIdentity& identity) const {
  auto it = entries_.find(file);
  if (it == entries_.end() || it->second.identity != identity || !trusted(it->second)) return std::nullopt;
  return it->second.digest;
}

bool VerifiedFiles::trusted(const Entry& entry) const {
  // The comparison is strict: a file changed at 500 is not trusted by a record written at 500, but
  // is by one written at 501. Without a record `written_ns_` is 0, which no present-day file time
  // is below.
  return std::max(entry.identity.ctime_ns, entry.identity.mtime_ns) < written_ns_;
}

void VerifiedFiles::record(const std::string& file, const FileIdentity& identity, std::string digest) {
  auto it = entries_.find(file);
  // An equal entry that is not trusted still counts as a change: writing the record again gives it
  // a later time, so the next check can trust the entry.
  if (it != entries_.end() && it->second.identity == identity && it->second.digest == digest && trusted(it->second))
    return;
  entries_.insert_or_assign(file, Entry{identity, std::move(digest)});
  changed_ = true;
}

// Leaves `written_ns_` and `changed_` as they were; the new time takes effect with the next
// `read`.
Result<void> VerifiedFiles::write(const fs::path& package_dir) const {
  std::string text;
  for (const auto& [file, entry] : entries_) {
    const FileIdentity& id = entry.identity;
    text += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", file, id.size, id.ctime_ns, id.mtime_ns, id.device, id.inode,
                        entry.digest);
  }
  return write_file_atomically(package_dir / kRecordName, std::as_bytes(std::span(text)));
}

}  // namespace velumi::runtime
