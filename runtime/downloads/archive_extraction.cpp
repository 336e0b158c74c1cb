/*
 * Unpacks an archive in one pass over its entries. extract_archive reduces each entry path to a
 * bare file name, drops unwanted names, and asks the depth rule, whose state is the `seen` map,
 * whether the entry beats those before it. File contents are written at once, while tar symbolic
 * links are queued, because a link may come before the file it names. After the last entry the
 * queue is turned into hard links or copies. An error ends the run and leaves the files written so
 * far in place.
 */
#include "runtime/downloads/archive_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace velumi::runtime {

namespace fs = std::filesystem;

namespace {

// archive_read_free also closes the archive, so every early return releases the file.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string archive_text(archive* a) {
  // libarchive returns null when no message was set, and a std::string must not be built from
  // null.
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// Streams the data of the reader's current entry in 64 KiB pieces, so it has to run before the
// next header is read. After a failure the partly written file stays.
Result<void> copy_entry(archive* a, const fs::path& output) {
  // O_NOFOLLOW refuses a symbolic link standing at the output name instead of writing through it.
  // O_TRUNC lets a shallower entry replace the longer contents of a deeper one.
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(Error::from_errno(fmt::format("failed to create `{}`", output.string()), errno));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return fail(Error("failed to extract `{}`", output.string()).caused_by(archive_text(a)));
    }
    const char* data = buffer.data();
    std::size_t left = static_cast<std::size_t>(n);
    // write may take fewer bytes than offered, so the rest is offered again until the piece is
    // gone.
    while (left > 0) {
      ssize_t written = ::write(fd, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        // A write of zero bytes sets no errno, so EIO stands in for it.
        int error = written < 0 ? errno : EIO;
        ::close(fd);
        return fail(Error::from_errno(fmt::format("failed to extract `{}`", output.string()), error));
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return fail(Error::from_errno(fmt::format("failed to extract `{}`", output.string()), errno));
  return {};
}

// Looks at the name itself without following a link, so a dangling link counts as occupied. A
// lookup error counts as free.
bool occupied(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

struct Alias {
  fs::path link;
  fs::path target;
};

// Works in passes, because an alias may name another alias. With `a` on disk and c -> b, b -> a
// pending, the first pass keeps c and creates b, and the second creates c. Each further pass needs
// at least one alias settled, so a cycle ends in an error rather than an endless loop.
Result<void> resolve_aliases(std::vector<Alias> pending) {
  while (!pending.empty()) {
    std::vector<Alias> kept;
    bool settled_any = false;
    for (Alias& alias : pending) {
      // A file already under the link's name wins, such as a regular entry nearer the root that
      // was read after the link.
      if (occupied(alias.link)) {
        settled_any = true;
        continue;
      }
      if (!occupied(alias.target)) {
        kept.push_back(std::move(alias));
        continue;
      }
      std::error_code ec;
      fs::create_hard_link(alias.target, alias.link, ec);
      if (ec) {
        // Hard links are not available on every file system, so a copy is the fallback.
        std::error_code copy_error;
        fs::copy_file(alias.target, alias.link, fs::copy_options::overwrite_existing, copy_error);
        if (copy_error)
          return fail(Error("failed to create alias `{}` -> `{}`", alias.link.string(), alias.target.string())
                          .caused_by(copy_error.message()));
      }
      settled_any = true;
    }
    // No progress means the remaining targets are absent, for example filtered out by the wanted
    // list, or name each other in a circle.
    if (!settled_any && !kept.empty()) {
      std::string list;
      for (const Alias& alias : kept) {
        if (!list.empty()) list += ", ";
        list += fmt::format("{} -> {}", alias.link.string(), alias.target.string());
      }
      return fail("unresolvable aliases: {}", list);
    }
    pending = std::move(kept);
  }
  return {};
}

}  // namespace

bool is_wanted_file(std::string_view file_name, std::optional<std::span<const std::string>> wanted) {
  if (wanted) {
    const std::string key = lower_ascii(file_name);
    for (const std::string& name : *wanted)
      if (lower_ascii(name) == key) return true;
    return false;
  }
  for (std::string_view suffix : {".dll", ".so", ".dylib"}) {
    if (file_name.ends_with(suffix)) return true;
    // Catches versioned names: "libx.so.9" holds ".so.", while "libx.sock" does not match.
    if (file_name.find(std::string(suffix) + ".") != std::string_view::npos) return true;
  }
  return false;
}

bool prefer_shallowest_entry(std::unordered_map<std::string, std::size_t>& seen, std::string_view file_name,
                             std::string_view entry_path) {
  std::string path(entry_path);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Depth is the number of slashes left after the leading "./" and "/" are gone: "./lib/x.so" has
  // depth 1 and "x.so" depth 0.
  std::size_t depth = 0;
  for (char c : rest) depth += c == '/';
  auto [it, inserted] = seen.try_emplace(lower_ascii(file_name), depth);
  if (inserted) return true;
  // On equal depth the earlier entry stays, so the order in the archive breaks ties.
  if (it->second > depth) {
    it->second = depth;
    return true;
  }
  return false;
}

std::string entry_file_name(std::string_view entry_path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= entry_path.size(); ++i) {
    // The end of the text acts as a last separator, so the final component is collected as well.
    if (i == entry_path.size() || entry_path[i] == '/' || entry_path[i] == '\\') {
      std::string_view part = entry_path.substr(start, i - start);
      if (!part.empty() && part != ".") components.push_back(part);
      start = i + 1;
    }
  }
  if (components.empty()) return {};
  std::string_view last = components.back();
  // A drive ("C:") or ".." names no file.
  if (last == ".." || (last.size() == 2 && last[1] == ':' && components.size() == 1)) return {};
  return std::string(last);
}

Result<void> extract_archive(const fs::path& archive_path, const fs::path& target_dir, ArchiveKind kind,
                             std::optional<std::span<const std::string>> wanted) {
  {
    // Opened just to obtain the errno of a missing or unreadable file, apart from the format
    // errors reported below.
    int probe = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return fail(Error::from_errno(fmt::format("failed to open `{}`", archive_path.string()), errno));
    ::close(probe);
  }
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (kind == ArchiveKind::zip) {
    archive_read_support_format_zip_seekable(reader.get());
  } else {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 32 * 1024) != ARCHIVE_OK) {
    std::string cause = archive_text(reader.get());
    if (kind == ArchiveKind::zip) return fail(Error("failed to read zip `{}`", archive_path.string()).caused_by(cause));
    return fail(Error("failed to read tar `{}`", archive_path.string()).caused_by(cause));
  }

  std::unordered_map<std::string, std::size_t> seen;
  std::vector<Alias> pending;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // An entry that comes with a mere warning is still used; ARCHIVE_FAILED and ARCHIVE_FATAL lie
    // below ARCHIVE_WARN and end the run.
    if (status < ARCHIVE_WARN) {
      if (kind == ArchiveKind::zip) return fail(Error(archive_text(reader.get())));
      return fail(Error("failed to read tar entry").caused_by(archive_text(reader.get())));
    }
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) {
      if (kind == ArchiveKind::zip) return fail("a zip entry has no name");
      return fail(Error("failed to read tar entry path").caused_by("the entry's path cannot be decoded"));
    }
    std::string_view name(raw_name);
    // Zip entry types are ignored further down, so a directory has to be recognised by its
    // trailing separator.
    if (kind == ArchiveKind::zip && (name.ends_with('/') || name.ends_with('\\'))) continue;
    std::string file_name = entry_file_name(name);
    if (file_name.empty()) continue;
    // The name test must come first, since the depth test records what it accepts. Without a list
    // "X.SO" is unwanted, yet it shares the key of "x.so" and could otherwise shut that one out.
    if (!is_wanted_file(file_name, wanted) || !prefer_shallowest_entry(seen, file_name, name)) continue;

    const fs::path output = target_dir / file_name;
    const mode_t type = archive_entry_filetype(entry);
    // Zip entries are plain files whatever the archive's attributes say.
    if (kind == ArchiveKind::zip || type == AE_IFREG) {
      VELUMI_TRY(copy_entry(reader.get(), output));
    } else if (type == AE_IFLNK) {
      // This entry has just won by depth, so a link queued earlier for the same output is dropped.
      std::erase_if(pending, [&](const Alias& alias) { return alias.link == output; });
      const char* link_target = archive_entry_symlink(entry);
      if (!link_target) continue;
      std::string target_name = entry_file_name(link_target);
      if (target_name.empty()) continue;
      // A file left under this name would make resolve_aliases treat the link as settled and skip
      // it.
      if (occupied(output)) {
        std::error_code ec;
        fs::remove(output, ec);
        if (ec) return fail(Error("failed to replace `{}`", output.string()).caused_by(ec.message()));
      }
      // The target is cut to its bare name too: "../lib/libz.so.1" becomes libz.so.1 inside the
      // target directory.
      pending.push_back({output, target_dir / target_name});
    }
  }
  return resolve_aliases(std::move(pending));
}

}  // namespace velumi::runtime
