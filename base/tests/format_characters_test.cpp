// `is_format_character` against Unicode's general category Cf: the
// invisible characters a hub's reason may carry are format characters;
// their neighbours, white space and look-alikes are not.

#include <gtest/gtest.h>

#include <cstdint>

#include "base/text/utf8.h"

namespace velumi {
namespace {

// Many rows sit on either side of an edge, so a range that is one too wide or too narrow fails:
// 0x200A is out and 0x200B in, 0x202E in and 0x202F out, 0x206F in and 0x2070 out, 0xE007F in and
// 0xE0080 out.
TEST(FormatCharacters, CategoryCfAndNothingBesideIt) {
  struct Row {
    // A code point, not UTF-8 bytes. Rows such as 0x1343F and 0xE0001 do not fit in 16 bits, so a
    // narrower type would cut them to other characters.
    std::uint32_t code;
    const char* name;
    bool format;
  };
  const Row rows[] = {
      {0x00AD, "soft hyphen", true},
      {0x0605, "Arabic number mark above", true},
      {0x061C, "Arabic letter mark", true},
      {0x200B, "zero width space", true},
      {0x200C, "zero width non-joiner", true},
      {0x200D, "zero width joiner", true},
      {0x200F, "right-to-left mark", true},
      {0x202E, "right-to-left override", true},
      {0x2060, "word joiner", true},
      {0x2064, "invisible plus", true},
      {0x2066, "left-to-right isolate", true},
      {0x206F, "nominal digit shapes", true},
      {0xFEFF, "byte-order mark", true},
      {0xFFFB, "interlinear annotation terminator", true},
      {0x1343F, "Egyptian hieroglyph end walled enclosure", true},
      {0x1D17A, "musical symbol end phrase", true},
      {0xE0001, "language tag", true},
      {0xE007F, "cancel tag", true},
      {0x061B, "Arabic semicolon", false},
      {0x200A, "hair space", false},
      {0x2010, "hyphen", false},
      {0x2029, "paragraph separator", false},
      {0x202F, "narrow no-break space", false},
      {0x2070, "superscript zero", false},
      {0xFFFC, "object replacement character", false},
      {0xFFFD, "replacement character", false},
      {0xE0080, "past the tags", false},
      {0x0085, "next line (a control)", false},
      {0x00A0, "no-break space", false},
      {0x0041, "Latin capital A", false},
  };
  // A failed row does not stop the loop, so one run names every character that is judged wrongly.
  for (const Row& row : rows) EXPECT_EQ(is_format_character(row.code), row.format) << row.name;
}

}  // namespace
}  // namespace velumi
