#include "runtime/downloads/content_headers.h"

#include <charconv>

#include "base/text/excerpt.h"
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

std::optional<std::string> hub_error_message(std::string_view value) {
  std::string line;
  for (char c : value.substr(0, 4 * kMaxQuotedBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) {
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
    } else if (c != ' ' || (!line.empty() && line.back() != ' ')) {
      line.push_back(c);
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty()) return std::nullopt;
  return quoted_excerpt(line);
}

}  // namespace velumi::runtime
