/*
 * Parses version text into numbers and identifiers and orders the results. Parsing cuts the text
 * from the right, first the build part and then the pre-release, until three numeric parts remain;
 * anything malformed gives none. The comparison relies on what parsing guarantees, above all that
 * numeric identifiers have no leading zeros.
 */
#include "shell/updater/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace velumi::shell {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits without a leading zero (but "0" itself).
std::optional<std::uint64_t> number_part(std::string_view text) {
  // Refuses "01" and the empty string but takes "0". The conversion below also refuses values past
  // 64 bits, such as 18446744073709551616.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Always gives one part more than there are separators: "1..2" gives "1", "" and "2", and empty
// text gives one empty part. The callers' checks then refuse the empty parts.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// By size first, "9" comes before "10", which a plain byte comparison would reverse. A number
// sorts below a word, so "1" comes before "beta".
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_number = is_digits(a);
  const bool b_number = is_digits(b);
  if (a_number && b_number) {
    // Numbers without leading zeros: the longer is larger, else by digits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The build part goes first because it may hold hyphens: in "1.0.0+a-b" the search for '-' would
  // otherwise find a pre-release. It is checked and then dropped, so it cannot affect the order.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = split(text.substr(plus + 1), '.');
    if (!std::ranges::all_of(build, is_identifier)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    // Without this, "1.0.0-" would pass as the release 1.0.0.
    if (pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemanticVersion version;
  auto major = number_part(core[0]), minor = number_part(core[1]), patch = number_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (!pre.empty()) {
    for (std::string_view id : split(pre, '.')) {
      // An all-digit identifier must also be a valid number, so "beta.01" is refused while
      // "beta.0a" is allowed.
      if (!is_identifier(id) || (is_digits(id) && !number_part(id))) return std::nullopt;
      version.pre_release.emplace_back(id);
    }
  }
  return version;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  // A release is newer than any of its pre-releases.
  if (pre_release.empty() || other.pre_release.empty())
    return pre_release.empty() <=> other.pre_release.empty();
  // Both sides have identifiers here. "beta" against "beta.2" shares one equal identifier, and the
  // sizes 1 and 2 then make "beta" the older.
  const std::size_t shared = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i)
    if (auto c = compare_identifiers(pre_release[i], other.pre_release[i]); c != 0) return c;
  return pre_release.size() <=> other.pre_release.size();
}

}  // namespace velumi::shell
