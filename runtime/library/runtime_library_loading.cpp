/*
 * Finds shared libraries in registered and system directories and loads them with their
 * dependencies. A load reads the needed names from the ELF file, loads those found in the
 * registered directories first, and then opens the library itself, so the system loader meets them
 * already in the process. Directories must therefore be registered before a load that depends on
 * them. The directory list and the loading each have a lock of their own.
 */
#include "runtime/library/runtime_library_loading.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

namespace velumi::runtime {

namespace fs = std::filesystem;

namespace {

// Guards `g_directories`. It may be taken while `g_load_mutex` is held; nothing here takes the two
// in the other order.
std::mutex g_directories_mutex;
std::vector<fs::path> g_directories;

// Loads are serialised: the dependency walk reads "is it loaded yet" and
// then loads, which must not interleave with another walk.
std::recursive_mutex g_load_mutex;

Result<fs::path> canonicalize(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(Error("failed to canonicalize `{}`", path.string()).caused_by(ec.message()));
  return canonical;
}

// The first directory with a regular file of that name wins, so the order of `directories` is the
// order of preference. A file that cannot be examined counts as absent.
std::optional<fs::path> find_in(std::span<const fs::path> directories, std::string_view name, bool trusted_only) {
  for (const fs::path& dir : directories) {
    if (trusted_only && !is_trusted_system_directory(dir)) continue;
    fs::path candidate = dir / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

bool is_bare_name(std::string_view name) { return name.find('/') == std::string_view::npos; }

// Loads `path` after the needed libraries that only the runtime library
// directories hold. `visiting` breaks dependency cycles.
Result<DynamicLibrary> open_with_dependencies(const fs::path& path, std::set<fs::path>& visiting) {
  // A path met before in this walk gives an empty handle instead of recursing: if A needs B and B
  // needs A, the second visit to A ends here, and B is opened before A.
  if (!visiting.insert(path).second) return DynamicLibrary();
  auto needed = needed_libraries(path);
  // A file whose needed names cannot be read is still passed to the loader, whose error then
  // explains the failure.
  if (needed) {
    auto directories = runtime_library_directories();
    for (const std::string& name : *needed) {
      // The handle from `open_loaded` is a temporary, so the extra reference it takes is dropped
      // at once.
      if (!is_bare_name(name) || DynamicLibrary::open_loaded(name)) continue;
      auto found = find_in(directories, name, false);
      if (!found) continue;  // the system loader's to find, or to report
      auto dependency = open_with_dependencies(*found, visiting);
      if (!dependency) return dependency;
      // Keeps the dependency loaded after this handle is gone; on an empty handle from a cycle it
      // does nothing.
      dependency->release();
    }
  }
  return DynamicLibrary::open(path.string());
}

template <class T>
bool read_at(std::ifstream& in, std::uint64_t offset, T& out) {
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&out), sizeof(T)));
}

}  // namespace

Result<void> add_runtime_dll_directory(const fs::path& directory) {
  fs::path canonical = VELUMI_TRY_VALUE(canonicalize(directory));
  std::error_code ec;
  // A path to an existing file passes `canonicalize`, so it has to be turned away here.
  if (!fs::is_directory(canonical, ec))
    return fail(Error("failed to canonicalize `{}`", directory.string()).caused_by("not a directory"));
  std::lock_guard lock(g_directories_mutex);
  // Canonical paths make two spellings of one directory, such as a symbolic link and its target,
  // compare equal, so it is listed once.
  if (std::find(g_directories.begin(), g_directories.end(), canonical) == g_directories.end())
    g_directories.push_back(std::move(canonical));
  return {};
}

std::vector<fs::path> runtime_library_directories() {
  // Callers get a copy, so they can search the file system without holding the lock.
  std::lock_guard lock(g_directories_mutex);
  return g_directories;
}

std::span<const fs::path> system_library_directories() {
  static const std::array<fs::path, 6> kDirectories{
      "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/lib64", "/usr/lib", "/lib",
  };
  return kDirectories;
}

bool is_trusted_system_directory(const fs::path& directory) {
  struct stat info{};
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // Mode 0755 has no group or other write bit and passes; 0775 has the group bit and fails.
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<fs::path> find_runtime_library(std::string_view name) {
  // The name must stay a single path component: joining an absolute name to a directory would
  // discard the directory.
  if (name.empty() || !is_bare_name(name) || name == "." || name == "..") return std::nullopt;
  auto directories = runtime_library_directories();
  if (auto found = find_in(directories, name, false)) return found;
  return find_in(system_library_directories(), name, true);
}

Result<DynamicLibrary> preload_runtime_library(const fs::path& path) {
  fs::path canonical = VELUMI_TRY_VALUE(canonicalize(path));
  // Held over the whole walk, and recursive, so a library's initialiser that loads another one on
  // the same thread does not block itself.
  std::lock_guard lock(g_load_mutex);
  std::set<fs::path> visiting;
  auto library = open_with_dependencies(canonical, visiting);
  if (!library) return fail(Error("failed to load `{}`", canonical.string()).caused_by(library.error()));
  return library;
}

Result<DynamicLibrary> load_library_checked(std::string_view name) {
  std::string text(name);
  std::lock_guard lock(g_load_mutex);
  Result<DynamicLibrary> library = fail("nothing loaded");
  // A name with a slash is opened as the path it is, without a directory search. A bare name is
  // looked for first among the loaded libraries, then in the directories.
  if (!is_bare_name(text)) {
    std::set<fs::path> visiting;
    library = open_with_dependencies(fs::path(text), visiting);
  } else if (auto loaded = DynamicLibrary::open_loaded(text)) {
    return loaded;
  } else if (auto found = find_runtime_library(text)) {
    std::set<fs::path> visiting;
    library = open_with_dependencies(*found, visiting);
  } else {
    library = fail("`{}` is in none of the runtime library directories and trusted system directories", text);
  }
  if (!library) return fail(Error("failed to load `{}`", text).caused_by(library.error()));
  return library;
}

Result<std::vector<std::string>> needed_libraries(const fs::path& path) {
  auto not_elf = [&] { return fail("`{}` is not an ELF shared object", path.string()); };
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in || !read_at(in, 0, header)) return not_elf();
  // The structures are read straight from the file, so only 64-bit little-endian files with the
  // expected section header size can be understood.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr))
    return not_elf();
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (!read_at(in, header.e_shoff + i * sizeof(Elf64_Shdr), sections[i])) return not_elf();

  std::vector<std::string> needed;
  for (const Elf64_Shdr& section : sections) {
    // `sh_link` is the index of the section holding this one's strings; an index past the table is
    // skipped.
    if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[section.sh_link];
    // Only whole entries are read: with 16-byte entries and a size of 40, those at 0 and 16 are
    // read and the last 8 bytes ignored.
    for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      if (!read_at(in, section.sh_offset + at, entry)) return not_elf();
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= strings.sh_size) continue;
      // `d_val` is an offset into the string section, where the name runs up to its NUL.
      in.seekg(static_cast<std::streamoff>(strings.sh_offset + entry.d_un.d_val));
      std::string name;
      std::getline(in, name, '\0');
      if (!in) return not_elf();
      needed.push_back(std::move(name));
    }
  }
  return needed;
}

}  // namespace velumi::runtime
