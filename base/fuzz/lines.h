#pragma once
// Cuts a harness's input into the lines that name its parts (a header, a
// secret, a body), so one input feeds a reader several texts.

#include <cstddef>
#include <string_view>

namespace velumi::fuzz {

// The text up to the next line feed (or the end), taken off the front of
// `rest` together with the line feed.
inline std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

}  // namespace velumi::fuzz
