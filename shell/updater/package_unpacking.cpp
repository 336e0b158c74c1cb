/*
 * Walks a gzip-compressed tar held in memory with libarchive and writes the one wanted entry to a
 * new file. The loop reads headers to the end of the archive, checks the size bound on each,
 * filters by name and kind, and copies a candidate's data at once. A later, shallower candidate
 * replaces the file already written. Errors from the library are attached as causes to messages
 * that describe the package.
 */
#include "shell/updater/package_unpacking.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fs/file_io.h"
#include "runtime/downloads/archive_extraction.h"

namespace velumi::shell {
namespace fs = std::filesystem;
namespace {

// Frees the reader on every return path of the unpacking.
struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

std::string reader_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// What an entry is when it is not a plain file, in words; none for a plain file.
std::optional<std::string_view> not_plain_kind(archive_entry* entry) {
  // Asked before the file type, because a tar hard link can carry a regular file's type and would
  // pass as plain.
  if (archive_entry_hardlink(entry) != nullptr) return "a hard link";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return std::nullopt;
    case AE_IFLNK:
      return "a symbolic link";
    case AE_IFCHR:
    case AE_IFBLK:
      return "a device";
    case AE_IFIFO:
      return "a named pipe";
    case AE_IFSOCK:
      return "a socket";
    default:
      return "not a file";
  }
}

Error too_large(std::uint64_t bound) { return Error("it unpacks to more than {} bytes", bound); }

// Copies the current entry's data to `output`, counting the tar stream read
// against the bound as it goes.
Result<void> copy_entry(archive* reader, const fs::path& output, std::uint64_t bound) {
  // O_EXCL makes this fail if anything already exists at `output`, so the caller has to remove an
  // earlier candidate first.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(fmt::format("failed to create `{}`", output.string()), errno));
  std::array<char, 1 << 16> buffer;
  std::uint64_t written = 0;
  Result<void> copied;
  for (;;) {
    const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      copied = fail(Error("failed to read `{}`", kPackagedExecutable).caused_by(reader_text(reader)));
      break;
    }
    written += static_cast<std::uint64_t>(n);
    // Tested before the write, so no more than `bound` bytes reach the file. Both counts are
    // needed: libarchive fills the holes of a sparse entry with zeros, which raise `written` but
    // not the stream position.
    if (written > bound || static_cast<std::uint64_t>(archive_filter_bytes(reader, 0)) > bound) {
      copied = fail(too_large(bound));
      break;
    }
    copied = write_all(system_file_io(), fd, std::as_bytes(std::span(buffer.data(), static_cast<std::size_t>(n))),
                       output.string());
    if (!copied) break;
  }
  // Runs on failure too, since the loop breaks instead of returning. A close error is reported
  // only when the copy succeeded, so the first error is kept.
  if (::close(fd) != 0 && copied) copied = fail(Error::from_errno(fmt::format("failed to write `{}`", output.string()), errno));
  return copied;
}

}  // namespace

Result<void> unpack_packaged_executable(std::span<const std::byte> package, const fs::path& output,
                                        std::uint64_t max_unpacked_bytes) {
  Reader reader(archive_read_new());
  // Only gzip and tar are registered, so libarchive tries no other compression or format.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(Error("it is not a gzip-compressed tar").caused_by(reader_text(reader.get())));

  const std::string wanted[] = {kPackagedExecutable};
  std::unordered_map<std::string, std::size_t> seen;
  bool found = false;
  // Does not stop at the first match: a later entry may lie nearer the root, or be a link that
  // refuses the package.
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings still deliver a usable header and pass; the codes below ARCHIVE_WARN, failed and
    // fatal, end the unpacking.
    if (status < ARCHIVE_WARN) return fail(Error("failed to read a tar entry").caused_by(reader_text(reader.get())));
    // The stream read so far and the entry's data, which reading the next
    // header skips through, stay within the bound.
    const std::uint64_t position = static_cast<std::uint64_t>(archive_filter_bytes(reader.get(), 0));
    const la_int64_t declared = archive_entry_size(entry);
    // The first test keeps the subtraction from wrapping. With a bound of 100 and a position of
    // 60, a declared size of 50 exceeds the 40 left and is refused before its data is read.
    if (position > max_unpacked_bytes || (declared > 0 && static_cast<std::uint64_t>(declared) > max_unpacked_bytes - position))
      return fail(too_large(max_unpacked_bytes));

    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return fail("a tar entry's path cannot be decoded");
    const std::string name = runtime::entry_file_name(raw_name);
    if (name.empty() || !runtime::is_wanted_file(name, wanted)) continue;
    // A directory of the wanted name is passed over, not refused, as the executable may lie inside
    // it.
    if (archive_entry_filetype(entry) == AE_IFDIR && archive_entry_hardlink(entry) == nullptr) continue;
    // Comes before the depth choice, so a link of the wanted name refuses the package even when a
    // better candidate was already written.
    if (auto kind = not_plain_kind(entry))
      return fail("its `{}` entry `{}` is {}, not a plain file", kPackagedExecutable, raw_name, *kind);
    if (!runtime::prefer_shallowest_entry(seen, name, raw_name)) continue;
    if (found) {
      std::error_code ignored;
      // The error can be ignored: if the old file remains, the exclusive create in `copy_entry`
      // fails and reports it.
      fs::remove(output, ignored);  // a shallower one replaces it
    }
    VELUMI_TRY(copy_entry(reader.get(), output, max_unpacked_bytes));
    found = true;
  }
  if (!found) return fail("it holds no `{}`", kPackagedExecutable);
  return {};
}

}  // namespace velumi::shell
