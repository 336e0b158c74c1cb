#pragma once
// The failure of reading JSON: a syntax failure (the bytes are not
// well-formed JSON) or a data failure (well-formed JSON that does not fit the
// record), with its message, the path of members and list positions that
// leads to the failing value, and the position in the text (line from 1;
// column = bytes of that line up to and including the last byte examined,
// 0 when nothing was read). Failures of the value reader carry neither path
// nor position.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velumi::json {

// One step of a member path: a member name, a list position, or a map key
// that is no string (written "?").
struct UnnamedStep {
  bool operator==(const UnnamedStep&) const = default;
};
using PathStep = std::variant<std::string, std::size_t, UnnamedStep>;

// "pages[2].nodes.x"; "." for the empty path.
std::string path_text(const std::vector<PathStep>& path);

struct Error {
  enum class Kind : std::uint8_t { syntax, data };

  Kind kind = Kind::data;
  std::string message;
  std::vector<PathStep> path;  // outermost first
  std::size_t line = 0;        // 0 for failures without a position
  std::size_t column = 0;

  bool is_syntax() const { return kind == Kind::syntax; }
  bool has_position() const { return line != 0; }
  // "path: message at line L column C"; the path part only when the path is
  // not empty, the position part only when there is one.
  std::string to_string() const;

  bool operator==(const Error&) const = default;
};

}  // namespace velumi::json
