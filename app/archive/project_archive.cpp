/*
 * Turns a project directory into a zip archive held in memory, and such an archive back into a
 * directory. An export walks the tree into a list of entries and then packs that list; blobs
 * travel in it by path alone, so they must still be on disk when packing starts. An import goes
 * through the archive twice, first adding up declared sizes, then unpacking under names cleaned by
 * safe_relative_path. One byte budget bounds both passes, the second counting the bytes really
 * read.
 */
#include "app/archive/project_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "app/archive/blob_entries.h"
#include "app/archive/safe_path.h"
#include "app/project/utf8_text.h"
#include "base/fs/read_file.h"
#include "base/zip/zip_reader.h"
#include "base/zip/zip_writer.h"

namespace velumi::app::archive {
namespace fs = std::filesystem;
using zip::ZipMethod;

namespace {

// The import treats such an entry as a directory even when its type says file. The backslash
// counts because safe_relative_path splits names there too.
bool ends_with_separator(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// A blob being written lies under ".tmp-…" in its shard until it is renamed
// into place; it is not part of the project yet, so it is neither packed
// nor unpacked.
bool is_unfinished_blob(std::string_view name) {
  // "blobs/ab/.tmp-1" is unfinished; "notes/.tmp-1" lies outside the blobs and is an ordinary
  // file.
  const std::size_t slash = name.rfind('/');
  return is_blob_entry(name) && name.substr(slash + 1).starts_with(".tmp-");
}

// The result can differ from the name on disk where that is not valid UTF-8, so a file must be
// read through ProjectEntry::path, not through its entry name.
std::string entry_name(const fs::path& relative) {
  std::string name;
  for (const fs::path& component : relative) {
    if (!name.empty()) name.push_back('/');
    name += to_utf8_lossy(component.native());
  }
  return name;
}

// A file opened for writing that removes itself unless kept: an entry cut
// short by a limit leaves no partial file behind.
class OutputFile {
 public:
  // Takes over the open descriptor; the caller must not close it.
  OutputFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!keep_) ::unlink(path_.c_str());
  }
  Result<void> write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      // A write may take fewer bytes than asked: if 4096 of 65536 go out, the loop comes round for
      // the other 61440. An interrupted call has written nothing and is repeated.
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(Error::from_errno(fmt::format("write {}", path_.string()), errno));
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  Result<void> close_and_keep() {
    int fd = fd_;
    // Cleared before the close so that the destructor cannot close the same number again, even
    // when the close fails. A failed close also leaves keep_ false, and the file is removed.
    fd_ = -1;
    if (::close(fd) != 0) return fail(Error::from_errno(fmt::format("close {}", path_.string()), errno));
    keep_ = true;
    return {};
  }

 private:
  int fd_;
  fs::path path_;
  bool keep_ = false;
};

Error bomb_error(std::uint64_t archive_size, std::uint64_t budget) {
  return Error("archive of {} bytes would unpack to more than {} bytes; refusing it as a zip bomb", archive_size,
               budget);
}

// A first walk over the entries, reading no content: the number of entries
// and the sizes they declare must fit the limits.
Result<void> check_declared_sizes(std::span<const std::uint8_t> archive, const ImportLimits& limits, std::uint64_t budget) {
  auto reader = zip::ZipReader::open(archive);
  if (!reader) return fail(Error("open zip archive").caused_by(reader.error()));
  std::uint64_t entries = 0;
  std::uint64_t declared = 0;
  while (auto next = VELUMI_TRY_VALUE(reader->next())) {
    if (++entries > limits.max_entries) return fail("archive has more than {} entries", limits.max_entries);
    // An entry that declares no size adds nothing here; the import's count of unpacked bytes has
    // to catch it.
    if (next->type == zip::ZipEntryType::file && next->declared_size) {
      // Capping each size at budget + 1 keeps the sum from wrapping round: an entry declaring
      // nearly 2^64 bytes still exceeds the budget, yet cannot bring the total back to a small
      // number.
      declared += std::min(*next->declared_size, budget + 1);
      if (declared > budget) return fail(bomb_error(archive.size(), budget));
    }
  }
  return {};
}

}  // namespace

bool is_excluded(const fs::path& relative) {
  // The match is on whole components at any depth: "a/cache/b" is excluded, "cache2/b" is not.
  for (const fs::path& component : relative)
    if (component == "cache" || component == ".lock") return true;
  return false;
}

namespace {

// Depth-first, each directory before its contents, entries in the order the
// file system lists them. An entry that vanishes between its listing and its
// reading was a temporary file of a writer, and is left out.
Result<void> walk(const fs::path& root, const fs::path& dir, std::vector<ProjectEntry>& out) {
  std::error_code ec;
  fs::directory_iterator listing(dir, fs::directory_options::skip_permission_denied, ec);
  // A subfolder that vanished counts as empty, though its own entry is already in the list. A
  // missing root is an error, or a wrong path would export as an empty project.
  if (ec == std::errc::no_such_file_or_directory && dir != root) return {};
  if (ec) return fail(Error("read directory {}", dir.string()).caused_by(ec.message()));
  std::vector<fs::path> children;
  for (auto end = fs::directory_iterator(); listing != end; listing.increment(ec)) {
    if (ec) break;
    children.push_back(listing->path());
  }
  // A failed increment makes the iterator equal to the end, so the loop can stop without reaching
  // its own check. The error has to be looked at again here.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(Error("read directory {}", dir.string()).caused_by(ec.message()));
  for (const fs::path& child : children) {
    const fs::path relative = child.lexically_relative(root);
    if (is_excluded(relative)) continue;
    std::error_code status_ec;
    const fs::file_status status = fs::symlink_status(child, status_ec);
    if (status_ec) continue;  // gone, or unreadable: skipped
    // A link is neither followed nor packed: its target may lie outside the
    // project, and an archive must hold the project alone.
    if (fs::is_symlink(status)) continue;
    ProjectEntry entry{.name = entry_name(relative), .directory = fs::is_directory(status), .path = child, .content = {}};
    if (entry.directory) {
      out.push_back(std::move(entry));
      VELUMI_TRY(walk(root, child, out));
      continue;
    }
    if (is_unfinished_blob(entry.name)) continue;
    // A blob's content stays unset, which tells pack_project_entries to read it from its path.
    if (!is_blob_entry(entry.name)) {
      auto bytes = read_file(child);
      // A failed read is passed over only when the file is gone by now. One that is still there
      // but cannot be read fails the export instead of being silently absent from the archive.
      if (!bytes && !fs::exists(fs::symlink_status(child, status_ec))) continue;
      if (!bytes) return fail(std::move(bytes.error()));
      entry.content = Bytes(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                            reinterpret_cast<const std::uint8_t*>(bytes->data()) + bytes->size());
    }
    out.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

Result<std::vector<ProjectEntry>> collect_project_entries(const fs::path& dir) {
  std::vector<ProjectEntry> entries;
  VELUMI_TRY(walk(dir, dir, entries));
  return entries;
}

Result<Bytes> pack_project_entries(std::vector<ProjectEntry> entries) {
  zip::ZipWriter writer;
  for (ProjectEntry& entry : entries) {
    if (entry.directory) {
      VELUMI_TRY(writer.add_directory(entry.name));
      continue;
    }
    if (!entry.content) {
      auto bytes = VELUMI_TRY_VALUE(read_file(entry.path));
      entry.content = Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
    }
    VELUMI_TRY(writer.add_file(entry.name, *entry.content,
                               is_blob_entry(entry.name) ? ZipMethod::stored : ZipMethod::deflated));
    // Swapping with an empty vector gives the memory back at once, where clear() would keep the
    // capacity until the whole list is destroyed.
    Bytes().swap(*entry.content);  // packed: held once, in the archive
  }
  return std::move(writer).finish();
}

Result<Bytes> export_project(const fs::path& dir) {
  return pack_project_entries(VELUMI_TRY_VALUE(collect_project_entries(dir)));
}

std::expected<fs::path, ImportFailure> import_project(std::span<const std::uint8_t> archive,
                                                     const fs::path& destination, const ImportLimits& limits) {
  const auto archive_fault = [](Error error) { return std::unexpected(ImportFailure{ImportFault::archive, std::move(error)}); };
  const auto store_fault = [](Error error) { return std::unexpected(ImportFailure{ImportFault::store, std::move(error)}); };
  std::error_code ec;
  (void)fs::symlink_status(destination, ec);
  // No error means that something is there. A dangling link counts too, since symlink_status looks
  // at the link itself.
  if (!ec) return store_fault(Error("destination already exists: {}", destination.string()));
  fs::create_directories(destination, ec);
  if (ec) return store_fault(Error("create {}", destination.string()).caused_by(ec.message()));

  auto reader = zip::ZipReader::open(archive);
  if (!reader) return archive_fault(Error("open zip archive").caused_by(reader.error()));
  // With the default limits a 1 MiB archive may unpack to 16 + 20 * 1 = 36 MiB; from about 819 MiB
  // of archive on, the 16 GiB cap decides.
  const std::uint64_t budget =
      std::min(limits.max_total_bytes, limits.expansion_allowance + limits.max_expansion * archive.size());
  // This walk opens a reader of its own, so the one above still stands before the first entry.
  if (auto checked = check_declared_sizes(archive, limits, budget); !checked) return archive_fault(checked.error());

  std::uint64_t unpacked = 0;
  std::array<std::uint8_t, 64 * 1024> buffer;
  SkippedBlobEntries skipped;
  for (;;) {
    auto next = reader->next();
    if (!next) return archive_fault(next.error());
    if (!*next) break;
    const zip::ZipEntryInfo& entry = **next;

    std::optional<std::string> safe = safe_relative_path(entry.name);
    // An unusable name drops the entry and the import goes on: "../x" is skipped, while "a/../x"
    // is unpacked as "x".
    if (!safe || is_unfinished_blob(*safe)) continue;
    if (!is_valid_utf8(*safe)) return archive_fault(Error("archive entry not UTF-8: {}", to_utf8_lossy(*safe)));
    if (entry.type == zip::ZipEntryType::symlink)
      return archive_fault(Error("archive entry is a symbolic link: {}", *safe));
    if (entry.type == zip::ZipEntryType::other)
      return archive_fault(Error("archive entry is not a file or directory: {}", *safe));

    fs::path out = destination / *safe;
    if (entry.name.empty() || ends_with_separator(entry.name) || entry.type == zip::ZipEntryType::directory) {
      // "blobs/ab" is created and "blobs/misc" is left out; files inside the latter are judged by
      // their own names later.
      if (is_blob_entry(*safe) && !is_blob_shard_folder(*safe)) {
        skipped.add(*safe);
        continue;
      }
      fs::create_directories(out, ec);
      if (ec) return store_fault(Error("create {}", out.string()).caused_by(ec.message()));
      continue;
    }

    // A blob is unpacked only under the hash of its bytes; a file there
    // that no hash names is no blob and stays out.
    std::optional<BlobEntryCheck> blob;
    if (is_blob_entry(*safe)) {
      std::optional<std::string> ref = blob_entry_ref(*safe);
      if (!ref) {
        skipped.add(*safe);
        continue;
      }
      blob.emplace(*safe, std::move(*ref));
    }

    // An archive need not list a folder before the files in it.
    fs::create_directories(out.parent_path(), ec);
    if (ec) return store_fault(Error("create {}", out.parent_path().string()).caused_by(ec.message()));
    // Truncating means that when a name occurs twice, the later entry replaces the earlier one;
    // the bytes of both count towards the budget.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return store_fault(Error("create {}", out.string()).caused_by(Error::from_errno("open", errno)));
    OutputFile file(fd, out);
    std::uint64_t written = 0;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n) return archive_fault(n.error());
      if (*n == 0) break;
      written += *n;
      unpacked += *n;
      // Both limits are tested before the write, so the chunk that crosses one never reaches the
      // disk.
      if (entry.declared_size && written > *entry.declared_size)
        return archive_fault(
            Error("archive entry `{}` holds more than the {} bytes it declares", *safe, *entry.declared_size));
      if (unpacked > budget) return archive_fault(bomb_error(archive.size(), budget));
      if (auto wrote = file.write(buffer.data(), *n); !wrote) return store_fault(wrote.error());
      if (blob) blob->update(std::span(buffer.data(), *n));
    }
    // Must come before close_and_keep: returning here leaves the file unkept, and OutputFile
    // deletes the mismatched blob.
    if (blob)
      if (auto checked = blob->finish(); !checked) return archive_fault(checked.error());
    if (auto kept = file.close_and_keep(); !kept) return store_fault(kept.error());
  }
  // Reached only when every entry went through; a failed import returns earlier and logs no
  // skipped names.
  skipped.log();
  return destination;
}

Result<Bytes> zip_files(const std::vector<std::pair<std::string, Bytes>>& files) {
  zip::ZipWriter writer;
  // The first entry that cannot be added ends the call with its error, and no partial archive is
  // returned.
  for (const auto& [name, bytes] : files) VELUMI_TRY(writer.add_file(name, bytes, ZipMethod::deflated));
  return std::move(writer).finish();
}

}  // namespace velumi::app::archive
