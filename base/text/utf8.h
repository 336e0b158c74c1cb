#pragma once
// UTF-8 checks and encoding shared by every reader of outside text. Valid
// means well-formed as Unicode defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF. Header-only so the fuzz targets can use it as is.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace velumi {

// The length of the well-formed sequence at `pos` (1 to 4), its code point
// in `code`; 0 when the bytes there are not well-formed UTF-8.
inline std::size_t utf8_sequence_at(std::string_view text, std::size_t pos, char32_t& code) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  std::size_t length;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    code = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    code = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The code point at `pos`, moving `pos` past it; a byte that starts no
// well-formed sequence reads as U+FFFD and moves one byte.
inline char32_t next_code_point(std::string_view text, std::size_t& pos) {
  char32_t code;
  const std::size_t length = utf8_sequence_at(text, pos, code);
  if (length == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return code;
}

// The byte offset of the first sequence that is not well-formed UTF-8, or
// npos when the whole text is valid.
inline std::size_t first_invalid_utf8(std::string_view text) {
  char32_t code;
  for (std::size_t i = 0; i < text.size();) {
    // Eight ASCII bytes at a time.
    std::uint64_t word;
    while (text.size() - i >= 8 && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080u) == 0))
      i += 8;
    if (i == text.size()) break;
    const std::size_t length = utf8_sequence_at(text, i, code);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

inline bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }

inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends the UTF-8 form of a code point (the caller has checked its range).
inline void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The text as UTF-16 code units, a character beyond the Basic Multilingual
// Plane as a surrogate pair; a byte that starts no well-formed sequence
// reads as U+FFFD.
inline std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = next_code_point(text, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// The code point that starts at byte `i` of valid UTF-8 text, and the
// number of bytes it takes.
struct Utf8Char {
  std::uint32_t code = 0;
  std::size_t length = 0;
};
inline Utf8Char next_utf8(std::string_view valid, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(valid[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  std::uint32_t code = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length && i + k < valid.size(); ++k)
    code = (code << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
  return {code, length};
}

// Whether a code point has Unicode's White_Space property.
constexpr bool is_white_space(std::uint32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
         code == 0x205F || code == 0x3000;
}

// Whether a code point is of Unicode's general category Cf (format): soft
// hyphen, zero-width spaces and joiners, direction marks, embeddings and
// isolates, the byte-order mark, interlinear annotation, tags and the
// other invisible characters that change how text around them shows.
constexpr bool is_format_character(std::uint32_t code) {
  constexpr std::uint32_t kRanges[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& range : kRanges)
    if (code >= range[0] && code <= range[1]) return true;
  return false;
}

}  // namespace velumi
