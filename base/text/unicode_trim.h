#pragma once
// Unicode white space (the White_Space property) and trimming it from both
// ends of a UTF-8 text, as ids, stored keys, language names and model
// replies are checked.

#include <string_view>

namespace velumi {

// True for the 25 code points of the White_Space property.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without leading and trailing White_Space code points. Malformed
// bytes count as text, never as white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velumi
