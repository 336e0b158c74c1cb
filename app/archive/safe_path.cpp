#include "app/archive/safe_path.h"

#include <vector>

namespace velumi::app::archive {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of a Windows path prefix at the start of `name`, or 0:
// verbatim ("\\?\UNC\server\share", "\\?\C:", "\\?\anything"), device
// ("\\.\name"), share ("\\server\share") or drive ("C:").
std::size_t prefix_length(std::string_view name) {
  auto component_end = [&](std::size_t from) {
    while (from < name.size() && !is_separator(name[from])) ++from;
    return from;
  };
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
    if (name.size() >= 4 && (name[2] == '?' || name[2] == '.') && is_separator(name[3])) {
      std::size_t first = component_end(4);
      std::string_view kind = name.substr(4, first - 4);
      if (name[2] == '?' && (kind == "UNC" || kind == "unc") && first < name.size()) {
        std::size_t server = component_end(first + 1);
        return server < name.size() ? component_end(server + 1) : server;
      }
      return first;
    }
    std::size_t server = component_end(2);
    if (server == 2) return 0;  // "//" alone, or a root followed by a separator
    return server < name.size() ? component_end(server + 1) : server;
  }
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return 2;
  return 0;
}

bool is_drive(std::string_view component) {
  return component.size() == 2 && is_letter(component[0]) && component[1] == ':';
}

}  // namespace

std::optional<std::string> safe_relative_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;

  // Whatever leads the name (prefix, then root) is dropped: nothing has
  // been kept yet.
  std::string_view rest = name.substr(prefix_length(name));
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);

  std::vector<std::string_view> kept;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end);
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);

    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    // A drive further in would point elsewhere on Windows: refused.
    if (is_drive(component)) return std::nullopt;
    kept.push_back(component);
  }

  // A first component that Windows would read as a drive ("/a:b" with its
  // root dropped, "x/../a:b") points elsewhere, and would not read as
  // itself again: refused.
  if (!kept.empty() && kept.front().size() >= 2 && is_letter(kept.front()[0]) && kept.front()[1] == ':')
    return std::nullopt;

  std::string path;
  for (std::string_view component : kept) {
    if (!path.empty()) path.push_back('/');
    path.append(component);
  }
  return path;
}

}  // namespace velumi::app::archive
