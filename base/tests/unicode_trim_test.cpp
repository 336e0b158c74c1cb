#include <gtest/gtest.h>

#include <string>

#include "base/text/unicode_trim.h"

namespace velumi {
namespace {

TEST(UnicodeTrim, RemovesWhiteSpaceOfEveryKindAtBothEnds) {
  const struct {
    std::string text;
    std::string trimmed;
  } rows[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085x\u3000", "x"},
      // Not White_Space: zero width space, byte order mark, U+001C.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"\x1cx\x1f", "\x1cx\x1f"},
      // Malformed bytes are text.
      {" \xff ", "\xff"},
      {"\xe3\x80 ", "\xe3\x80"},
      // An overlong form of a space is no space.
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      {"語 ", "語"},
  };
  for (const auto& row : rows) EXPECT_EQ(trim_unicode_whitespace(row.text), row.trimmed) << row.text;
}

}  // namespace
}  // namespace velumi
