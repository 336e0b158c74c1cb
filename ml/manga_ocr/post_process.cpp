/*
 * Rewrites a decoded text in one pass over its code points, each of which is dropped, replaced or
 * copied to the output.
 */
#include "ml/manga_ocr/post_process.h"

#include "base/text/utf8.h"

namespace velumi::ml::manga_ocr {
namespace {

// The offset moves printable ASCII to its full-width form: "A", 0x41 + 0xFEE0 = 0xFF21.
constexpr std::uint32_t kEllipsis = 0x2026, kKatakanaMiddleDot = 0x30FB, kFullWidthOffset = 0xFEE0;

void append_full_width(std::string& out, std::uint32_t code) {
  append_utf8(out, code >= 0x21 && code <= 0x7E ? code + kFullWidthOffset : code);
}

}  // namespace

std::string post_process(std::string_view text) {
  std::string out;
  // Enough for the worst case: one ASCII byte becomes three, and the three bytes of "…" become
  // nine.
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = next_utf8(text, i);
    i += c.length;
    if (is_white_space(c.code)) continue;
    if (c.code == kEllipsis) {
      for (int k = 0; k < 3; ++k) append_full_width(out, '.');
    } else if (c.code == kKatakanaMiddleDot) {
      append_full_width(out, '.');
    } else {
      append_full_width(out, c.code);
    }
  }
  return out;
}

}  // namespace velumi::ml::manga_ocr
