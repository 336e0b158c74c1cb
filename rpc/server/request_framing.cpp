/*
 * Judges from the header fields alone whether a request's body has one unambiguous end. One pass
 * checks each name and gathers the length and transfer coding fields; the combinations are judged
 * after it, so the order of the two kinds does not matter. The first fault found gives the reason
 * returned.
 */
#include "rpc/server/request_framing.h"

#include <algorithm>

#include "base/text/ascii.h"

namespace velumi::rpc {
namespace {

// RFC 9110 §5.6.2.
bool is_token(std::string_view text) {
  constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           punctuation.find(c) != std::string_view::npos;
  });
}

// The digits without their leading zeros, or none when `value` is not all
// digits.
std::optional<std::string_view> length_digits(std::string_view value) {
  value = text::trim_http_whitespace(value);
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  // The digits stay text, so no length overflows here. "007" becomes "7", and "000" keeps one
  // zero.
  return value;
}

}  // namespace

std::optional<std::string> framing_refusal(std::span<const HeaderField> fields) {
  std::optional<std::string_view> length;
  bool has_length = false;
  int transfer_encodings = 0;
  bool chunked = false;
  for (const auto& field : fields) {
    if (!is_token(field.name)) return "malformed header field name";
    if (text::ascii_iequals(field.name, "Content-Length")) {
      auto digits = length_digits(field.value);
      if (!digits) return "malformed Content-Length";
      // Repeats that agree pass: "5" and "05" both reduce to "5".
      if (has_length && *digits != *length) return "conflicting Content-Length values";
      has_length = true;
      length = digits;
    } else if (text::ascii_iequals(field.name, "Transfer-Encoding")) {
      ++transfer_encodings;
      // Only the last field's value is remembered, which suffices because a second field is
      // refused by its count. A list such as "gzip, chunked" does not match.
      chunked = text::ascii_iequals(text::trim_http_whitespace(field.value), "chunked");
    }
  }
  if (transfer_encodings == 0) return std::nullopt;
  if (has_length) return "both Content-Length and Transfer-Encoding";
  if (transfer_encodings > 1 || !chunked) return "unsupported Transfer-Encoding";
  return std::nullopt;
}

}  // namespace velumi::rpc
