#include "runtime/data_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace velumi::runtime {

namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
    return entry->pw_dir;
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
    if (std::filesystem::is_regular_file(dir / "config.toml", ec)) return dir;
  }

  std::error_code ec;
  auto root = std::filesystem::absolute(xdg_data_home() / "Velumi", ec);
  return ec ? xdg_data_home() / "Velumi" : root.lexically_normal();
}

}  // namespace velumi::runtime
