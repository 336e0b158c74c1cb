#pragma once
// How error messages quote outside text (an argument, a name a client sent):
// a bounded excerpt of it, so a message never grows with the input.

#include <cstddef>
#include <string>
#include <string_view>

namespace velumi {

inline constexpr std::size_t kMaxQuotedBytes = 256;

// The length of the longest prefix of `text` not longer than `limit` that
// ends on a UTF-8 character boundary.
inline std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  // Back up over continuation bytes (at most three) to a lead byte.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return cut;
}

// At most `max_bytes` of `text`, cut before a UTF-8 sequence that would not
// fit whole, with "…" appended when anything was cut.
inline std::string quoted_excerpt(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

}  // namespace velumi
