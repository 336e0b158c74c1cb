/*
 * Lower-cases UTF-8 text: pure ASCII is handled byte by byte, and a single byte of 0x80 or above
 * sends the whole string through ICU instead.
 */
#include "renderer/text/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velumi::renderer {

std::string to_lower_full(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale keeps language-specific rules, such as Turkish dotless i, out of the result.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace velumi::renderer
