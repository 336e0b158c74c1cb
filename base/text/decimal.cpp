#include "base/text/decimal.h"

#include <limits>

namespace velumi {

Result<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  // Digit by digit, so that the first fault met is the one reported.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace velumi
