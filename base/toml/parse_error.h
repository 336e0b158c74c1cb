#pragma once
// The failure of reading a TOML document, or of reading a record out of one:
// a message and the byte range of the offending text. `render` gives the
// user-facing form:
//
//   TOML parse error at line 2, column 16
//     |
//   2 | read_timeout = -1
//     |                ^^
//   invalid value: integer `-1`, expected u64

#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/toml/value.h"

namespace velumi::toml {

struct ParseError {
  std::string message;
  Span span;
  // The key whose value was being read when a syntax error struck, if any
  // (lets `render` hide a secret that a broken line would otherwise show).
  std::string inside_value_of;

  bool operator==(const ParseError&) const = default;
};

struct LineColumn {
  std::size_t line = 1;    // 1 plus the line breaks before the position
  std::size_t column = 1;  // 1 plus the characters (not bytes) before it on its line
};

// 3 when `text` opens with a UTF-8 byte-order mark, else 0. The mark is
// not part of the first line: columns and the shown line begin after it.
std::size_t byte_order_mark_length(std::string_view text);

LineColumn line_column(std::string_view text, std::size_t offset);

// The message form above, each line ending with "\n". When the shown source
// line holds one of `masked_keys` (`api_key`), the value written after that
// key is replaced by "***" so that a secret never reaches a message; the
// carets move with the text they point at.
std::string render(const ParseError& error, std::string_view text,
                   std::span<const std::string_view> masked_keys = {});

// The rendered form as an error value, for `return fail(toml::to_error(...))`.
inline Error to_error(const ParseError& error, std::string_view text,
                      std::span<const std::string_view> masked_keys = {}) {
  return Error(render(error, text, masked_keys));
}

}  // namespace velumi::toml
