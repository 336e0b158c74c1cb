#pragma once
// The code-point view of UTF-8 texts that Python's string operations need:
// indexing and slicing by code point, Python's white space, printable
// characters for `repr`, character classes and full case mapping.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/utf8.h"

namespace velumi::llm::jinja::unicode {

using velumi::next_code_point;

bool is_ascii(std::string_view text);
std::size_t code_point_count(std::string_view text);
// The byte offset of code point `index` (the text's size past the end).
std::size_t byte_offset(std::string_view text, std::size_t index);

// Python's `str.isspace` of one character (White_Space plus U+001C..U+001F).
constexpr bool is_python_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// Python's `str.isprintable` of one character.
bool is_printable(char32_t c);
bool is_alpha(char32_t c);
bool is_decimal(char32_t c);
bool is_digit(char32_t c);
bool is_numeric(char32_t c);
bool is_cased(char32_t c);
bool is_lower(char32_t c);
bool is_upper(char32_t c);

// Full case mappings of the root locale, as Python's `str.upper` and
// `str.lower` apply them.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// One character's full titlecase mapping.
std::string to_title(char32_t c);

}  // namespace velumi::llm::jinja::unicode
