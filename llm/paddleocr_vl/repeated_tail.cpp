/*
 * Reduces the text to its visible characters, each with its byte offset, then tries short periods
 * from the end backwards until one repeats often enough. Comparison works on code points, while
 * the result is a byte position that can cut the original string directly.
 */
#include "llm/paddleocr_vl/repeated_tail.h"

#include <algorithm>
#include <vector>

#include "base/text/unicode_trim.h"
#include "base/text/utf8.h"

namespace velumi::llm {
namespace {

constexpr std::size_t kMinCharacters = 12;
constexpr std::size_t kMaxPeriod = 12;
constexpr std::size_t kMinCopies = 4;
constexpr std::size_t kMinRun = 12;

struct Character {
  char32_t code;
  std::size_t offset;
};

}  // namespace

std::optional<std::size_t> find_repeated_tail(std::string_view text) {
  std::vector<Character> chars;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t offset = pos;
    const char32_t code = next_code_point(text, pos);
    if (!is_white_space(code)) chars.push_back({code, offset});
  }
  const std::size_t n = chars.size();
  if (n < kMinCharacters) return std::nullopt;

  const auto same_block = [&](std::size_t a, std::size_t b, std::size_t p) {
    for (std::size_t i = 0; i < p; ++i)
      if (chars[a + i].code != chars[b + i].code) return false;
    return true;
  };
  // In "Hello abababababab", n is 17 and p runs to 4. At p = 2, six copies cover 12 characters, so
  // chars[5] gives offset 6.
  for (std::size_t p = 1; p <= std::min(n / 4, kMaxPeriod); ++p) {
    const std::size_t last = n - p;
    std::size_t k = 1;
    while ((k + 1) * p <= n && same_block(n - (k + 1) * p, last, p)) ++k;
    if (k >= kMinCopies && p * k >= kMinRun) return chars[n - k * p].offset;
  }
  return std::nullopt;
}

}  // namespace velumi::llm
