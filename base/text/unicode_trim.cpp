/*
 * Strips white space from both ends by decoding whole code points, and returns a view into the
 * caller's bytes without copying.
 */
#include "base/text/unicode_trim.h"

#include "base/text/utf8.h"

namespace velumi {

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const char32_t c = next_code_point(text, next);
    // A space followed by a stray 0x80 decodes short of end, so both bytes stay.
    if (next != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velumi
