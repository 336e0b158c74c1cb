/*
 * Parses a Range header into one span of bytes clipped to the resource. The unit is checked, the
 * comma-separated list is reduced to its single non-empty element, and that element is split at
 * its first dash. Malformed input falls back to the whole resource, while unsatisfiable is kept
 * for well-formed ranges that select no bytes.
 */
#include "rpc/server/byte_range.h"

#include <algorithm>
#include <optional>

#include "base/text/ascii.h"

namespace velumi::rpc {
namespace {

// A position of at most 18 digits (so that it cannot overflow), or none.
std::optional<std::uint64_t> position(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

ByteRange byte_range_of(std::string_view header, std::uint64_t size) {
  const std::size_t equals = header.find('=');
  if (equals == std::string_view::npos || !text::ascii_iequals(text::trim_http_whitespace(header.substr(0, equals)), "bytes")) return {};
  std::string_view set = header.substr(equals + 1);
  // Empty list elements are allowed (RFC 9110 §5.6.1); more than one range
  // is served whole.
  std::string_view spec;
  for (;;) {
    const std::size_t comma = set.find(',');
    // With no comma left, substr(0, npos) takes the rest, so the last element is handled too.
    const std::string_view element = text::trim_http_whitespace(set.substr(0, comma));
    if (!element.empty()) {
      if (!spec.empty()) return {};
      spec = element;
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    // "-N": the last N bytes.
    const auto suffix = position(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {ByteRange::unsatisfiable};
    // A suffix longer than the resource gives all of it: -500 of 100 bytes is offset 0, length
    // 100.
    const std::uint64_t length = std::min(*suffix, size);
    return {ByteRange::part, size - length, length};
  }
  const auto first = position(first_text);
  if (!first) return {};
  // For an empty resource size - 1 would wrap; the 0 is not used, as the test against size below
  // refuses every start.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = position(last_text);
    if (!given || *given < *first) return {};
    last = std::min(last, *given);
  }
  // Past this test last is at least *first, so the length cannot wrap: 90-200 of 100 bytes gives
  // offset 90, length 10.
  if (*first >= size) return {ByteRange::unsatisfiable};
  return {ByteRange::part, *first, last - *first + 1};
}

}  // namespace velumi::rpc
