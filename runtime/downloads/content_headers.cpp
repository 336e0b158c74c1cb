#include "runtime/downloads/content_headers.h"

#include <charconv>

#include "base/text/excerpt.h"
#include "base/text/utf8.h"
#include "runtime/http/url.h"

namespace velumi::runtime {

std::optional<ByteRange> parse_content_range(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ByteRange range;
  auto number = [](std::string_view text, std::uint64_t& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
  };
  if (!number(value.substr(0, dash), range.first) || !number(value.substr(dash + 1, slash - dash - 1), range.last))
    return std::nullopt;
  return range;
}

Result<std::uint64_t> content_range_total(std::string_view value) {
  auto slash = value.rfind('/');
  std::string_view total = slash == std::string_view::npos ? std::string_view{} : value.substr(slash + 1);
  std::uint64_t size = 0;
  auto [end, error] = std::from_chars(total.data(), total.data() + total.size(), size);
  if (total.empty() || error != std::errc() || end != total.data() + total.size())
    return fail("invalid Content-Range `{}`", quoted_excerpt(value));
  return size;
}

Result<std::uint64_t> parse_content_length(std::string_view value, const std::string& url) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return fail("invalid Content-Length header");
  std::string_view digits = value;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  std::string cause;
  if (digits.empty())
    cause = "cannot parse integer from empty string";
  else if (error == std::errc::result_out_of_range)
    cause = "number too large to fit in target type";
  else if (error != std::errc() || end != digits.data() + digits.size())
    cause = "invalid digit found in string";
  if (!cause.empty())
    return fail(Error("invalid Content-Length `{}` for `{}`", quoted_excerpt(value), display_url(url)).caused_by(cause));
  return length;
}

namespace {

// Characters that break a line are shown as a space; invisible format
// characters (they reorder, join or hide the text around them) are
// dropped, so the reason stays one line that reads as it is stored.
bool breaks_the_line(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || is_white_space(code);
}

}  // namespace

std::optional<std::string> hub_error_message(std::string_view value) {
  // The header's length is the server's choice: only this much is read.
  constexpr std::size_t kReadBytes = 64 * kMaxQuotedBytes;
  const std::string_view read = value.substr(0, kReadBytes);
  std::string line;
  bool blank_pending = false;
  bool cut = read.size() < value.size();
  for (std::size_t pos = 0; pos < read.size();) {
    const char32_t code = next_code_point(read, pos);  // a malformed byte reads as U+FFFD
    if (breaks_the_line(code)) {
      blank_pending = !line.empty();
      continue;
    }
    if (is_format_character(code)) continue;
    if (blank_pending) line.push_back(' ');
    blank_pending = false;
    append_utf8(line, code);
    // A blank is only written before text, so the line holds more than fits.
    if (line.size() > kMaxQuotedBytes) {
      cut = true;
      break;
    }
  }
  if (line.empty()) return std::nullopt;
  if (!cut) return line;
  line.resize(utf8_prefix_length(line, kMaxQuotedBytes));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\u2026";
}

}  // namespace velumi::runtime
