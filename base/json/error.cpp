/*
 * Turns a failure into one line of text: to_string writes the path in path_text's form, then the
 * message, then the position, leaving out an absent path or position.
 */
#include "base/json/error.h"

#include <fmt/format.h>

namespace velumi::json {

std::string path_text(const std::vector<PathStep>& path) {
  if (path.empty()) return ".";
  std::string out;
  for (const auto& step : path) {
    if (const auto* index = std::get_if<std::size_t>(&step)) {
      out += fmt::format("[{}]", *index);
      continue;
    }
    // No dot opens the text: index 0, then x, gives "[0].x".
    if (!out.empty()) out += '.';
    if (const auto* name = std::get_if<std::string>(&step))
      out += *name;
    else
      out += '?';
  }
  return out;
}

std::string Error::to_string() const {
  std::string out;
  if (!path.empty()) {
    out = path_text(path);
    out += ": ";
  }
  out += message;
  if (has_position()) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

}  // namespace velumi::json
