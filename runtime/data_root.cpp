/*
 * Tries each source of the data root in turn and returns at the first that answers; file-system
 * lookups report through an error code, so a failed one falls through to the next source.
 */
#include "runtime/data_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include "base/text/utf8.h"

namespace velumi::runtime {

namespace {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

std::filesystem::path home_dir() {
  // A relative HOME is passed over like an unset one, since the result would depend on the working
  // directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
    return entry->pw_dir;
  // Empty means no home was found, which sends xdg_data_home() on to the temporary directory.
  return {};
}

std::filesystem::path xdg_data_home() {
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (auto home = home_dir(); !home.empty()) return home / ".local" / "share";
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

}  // namespace

std::filesystem::path resolve_data_root() {
  if (const char* forced = std::getenv("VELUMI_DATA_ROOT");
      forced != nullptr && forced[0] != '\0' && is_valid_utf8(forced))
    return forced;

  if (auto dir = executable_dir(); !dir.empty()) {
    std::error_code ec;
    // An error here reads as false, so an unreadable folder counts as not portable.
    if (std::filesystem::is_regular_file(dir / "config.toml", ec)) return dir;
  }

  std::error_code ec;
  auto root = std::filesystem::absolute(xdg_data_home() / "Velumi", ec);
  // Without a working directory to resolve against, the path is returned as built.
  return ec ? xdg_data_home() / "Velumi" : root.lexically_normal();
}

}  // namespace velumi::runtime
