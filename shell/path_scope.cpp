#include "shell/path_scope.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace velumi::shell {
namespace fs = std::filesystem;

namespace {

// As the kernel's own limit on links followed in one walk.
constexpr int kMaxLinks = 40;

// Pushes the components of `text` so that the first is taken next.
void push_components(std::string_view text, std::vector<std::string>& pending) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t slash = text.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) pending.emplace_back(text.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

}  // namespace

std::optional<fs::path> resolve_as_walked(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.size() > kMaxPathBytes ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> pending;  // the next component last
  push_components(text, pending);
  fs::path reached = "/";
  bool missing = false;  // `reached` does not exist (nor, then, what follows)
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Which folder this leads to is known only once the missing part is made.
      if (missing) return std::nullopt;
      reached = reached.parent_path();
      continue;
    }
    fs::path next = reached / name;
    if (missing) {
      reached = std::move(next);
      continue;
    }
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      if (errno != ENOENT) return std::nullopt;
      missing = true;
      reached = std::move(next);
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      std::error_code error;
      const fs::path target = fs::read_symlink(next, error);
      if (error || target.empty()) return std::nullopt;
      if (target.native().front() == '/') reached = "/";
      push_components(target.native(), pending);
      continue;
    }
    // Anything but a folder ends the walk: nothing lies below a file.
    if (!S_ISDIR(info.st_mode) && !pending.empty()) return std::nullopt;
    reached = std::move(next);
  }
  return reached;
}

PathScope::PathScope(const std::vector<fs::path>& own_folders) {
  for (const auto& folder : own_folders) grant_folder(folder);
}

void PathScope::grant_folder(const fs::path& folder) {
  if (auto p = resolve_as_walked(folder.native())) folders_.push_back(std::move(*p));
}

void PathScope::grant_file(const fs::path& file) {
  if (auto p = resolve_as_walked(file.native())) files_.push_back(std::move(*p));
}

std::optional<fs::path> PathScope::admit(std::string_view text) const {
  auto path = resolve_as_walked(text);
  if (!path) return std::nullopt;
  if (std::ranges::find(files_, *path) != files_.end()) return path;
  if (std::ranges::any_of(folders_, [&](const fs::path& folder) { return is_within(*path, folder); })) return path;
  return std::nullopt;
}

}  // namespace velumi::shell
