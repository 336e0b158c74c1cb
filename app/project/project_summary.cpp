/*
 * Derives a project's identifier from its directory name and its modification time from `lstat`,
 * without opening the project.
 */
#include "app/project/project_summary.h"

#include <sys/stat.h>

namespace velumi::app {

std::optional<std::string> project_id_from_dir(const std::filesystem::path& dir) {
  constexpr std::string_view suffix = ".vlmproj";
  // "a/b.vlmproj/" names the same directory as "a/b.vlmproj".
  std::filesystem::path last = dir.has_filename() ? dir.filename() : dir.parent_path().filename();
  const std::string& name = last.native();
  if (!name.ends_with(suffix)) return std::nullopt;
  // "Demo.vlmproj" gives "Demo" (12 - 8 bytes); a directory named just ".vlmproj" gives an empty
  // identifier, not nothing.
  return name.substr(0, name.size() - suffix.size());
}

std::uint64_t modified_at_ms(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  if (info.st_mtim.tv_sec < 0) return 0;
  // Fractions are cut, not rounded: 5 s and 1,999,999 ns give 5001.
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

}  // namespace velumi::app
