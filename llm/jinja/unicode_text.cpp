/*
 * Answers questions about UTF-8 text one code point at a time and maps its case through ICU.
 * Counting and offsets walk the bytes with next_code_point, while the character classes look at a
 * single code point. ASCII text changes case in a plain byte loop; other text goes to UTF-16,
 * through an ICU mapper and back to UTF-8. No state is kept between calls.
 */
#include "llm/jinja/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "base/text/utf8.h"

namespace velumi::llm::jinja::unicode {
namespace {

// UTF-16 back to UTF-8 for the ICU case mappers (`utf16_of` of base/text
// makes the way there).
std::string to_utf8(const char16_t* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Skipping the second
      // unit keeps the low half from being read again as a character.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseMapper mapper) {
  const std::u16string source = utf16_of(text);
  // Full mappings at most triple a text's length.
  std::vector<UChar> target(source.size() * 3 + 4);
  UErrorCode status = U_ZERO_ERROR;
  // The result counts the UTF-16 units written, which cuts off the spare tail of the target. The
  // empty locale name selects ICU's root locale, so the machine's locale has no effect.
  const int32_t length = mapper(target.data(), static_cast<int32_t>(target.size()),
                                reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                                "", &status);
  // A failed mapping gives the text back unchanged instead of raising an error.
  if (U_FAILURE(status)) return std::string(text);
  return to_utf8(reinterpret_cast<const char16_t*>(target.data()), static_cast<std::size_t>(length));
}

}  // namespace

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise compare as
  // negative.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

std::size_t byte_offset(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  // For "aé", which has three bytes, index 1 gives offset 1, and index 2 or more gives 3.
  for (std::size_t i = 0; i < index && pos < text.size(); ++i) next_code_point(text, pos);
  return pos;
}

bool is_printable(char32_t c) {
  // The plain space must be taken first, because its category, space separator, is refused below.
  if (c == ' ') return true;
  if (c < 0x7F) return c > 0x20;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_alpha(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool is_decimal(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Wider than is_decimal: superscript two is a digit but not a decimal. is_numeric is wider still
// and accepts fractions such as ½.
bool is_digit(char32_t c) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_numeric(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool is_lower(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return map_case(text, u_strToUpper);
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The mapper needs the whole text, since a mapping can depend on neighbours: a capital sigma at
  // the end of a word becomes ς, elsewhere σ.
  return map_case(text, u_strToLower);
}

std::string to_title(char32_t c) {
  if (c < 0x80) {
    std::string out(1, static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    return out;
  }
  std::string one;
  append_utf8(one, c);
  const std::u16string source = utf16_of(one);
  UChar target[8];
  UErrorCode status = U_ZERO_ERROR;
  // Titlecase can differ from uppercase and can be longer than one character: ß becomes "Ss", not
  // "SS".
  const int32_t length = u_strToTitle(target, 8, reinterpret_cast<const UChar*>(source.data()),
                                      static_cast<int32_t>(source.size()), nullptr, "", &status);
  if (U_FAILURE(status)) return one;
  return to_utf8(reinterpret_cast<const char16_t*>(target), static_cast<std::size_t>(length));
}

}  // namespace velumi::llm::jinja::unicode
