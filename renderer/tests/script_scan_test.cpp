/*
 * Checks which scripts are found in a string, which font families are picked for it, and whether
 * it is laid out in columns. One table sends each text through all three functions, so the flags,
 * the family list and the vertical answer are pinned together. A second table keeps the text fixed
 * and varies the box and the requested direction.
 */
#include "renderer/script/script_scan.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velumi::renderer {
namespace {

using core::TextDirection;
using Families = std::vector<std::string>;

const Families kLatin = {"Comic Neue", "Bangers", "Comic Sans MS", "Trebuchet MS", "Segoe UI", "Arial"};
const Families kCjk = {"Microsoft YaHei"};
const Families kRtl = {"Segoe UI"};
const Families kThai = {"Leelawadee UI", "Leelawadee", "Tahoma"};

// Where scripts mix, one family list wins: CJK over right-to-left, and right-to-left over Thai, so
// Hebrew with Thai gets kRtl but Arabic with kana gets kCjk. Hangul sets has_cjk yet is not
// vertical-capable, and full-width punctuation alone sets no flag.
TEST(ScriptScan, DefaultFamiliesAndVerticalCapability) {
  struct Case {
    const char* text;
    ScriptScan scan;
    const Families& families;
    bool vertical_capable;  // with the direction set to vertical
  } cases[] = {
      {"Hello, world", {}, kLatin, false},
      {"", {}, kLatin, false},
      {"ひらがな", {.has_cjk = true}, kCjk, true},
      {"한국어", {.has_cjk = true}, kCjk, false},
      {"「！？」（）", {}, kLatin, false},
      {"hello שלום", {.has_rtl = true}, kRtl, false},
      {"مرحبا", {.has_rtl = true}, kRtl, false},
      {"สวัสดี", {.has_thai = true}, kThai, false},
      {"ສະບາຍດີ", {.has_thai = true}, kThai, false},
      {"សួស្តី", {.has_thai = true}, kThai, false},
      {"မင်္ဂလာပါ", {.has_thai = true}, kThai, false},
      {"שלום สวัสดี", {.has_rtl = true, .has_thai = true}, kRtl, false},
      {"สวัสดี 漢字", {.has_cjk = true, .has_thai = true}, kCjk, true},
      {"مرحبا こんにちは", {.has_rtl = true, .has_cjk = true}, kCjk, true},
      {"ㄅㄆㄇ", {.has_cjk = true}, kCjk, true},
      {"カタカナ", {.has_cjk = true}, kCjk, true},
      {"e\u0301", {}, kLatin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan_scripts(c.text), c.scan);
    EXPECT_EQ(default_font_families(c.text), c.families);
    EXPECT_EQ(prefers_vertical_layout(c.text, 100, 300, TextDirection::vertical), c.vertical_capable);
  }
}

TEST(ScriptScan, VerticalLayoutFollowsDirectionThenBoxShape) {
  // Ordered comparisons with NaN are false, so a box with a NaN side does not count as taller than
  // wide and stays horizontal, like the 200 x 200 square.
  const float nan = std::nanf("");
  struct Case {
    float width, height;
    std::optional<TextDirection> direction;
    bool vertical;
  } cases[] = {
      {100, 300, std::nullopt, true},  {300, 100, std::nullopt, false},
      {200, 200, std::nullopt, false}, {100, 300, TextDirection::horizontal, false},
      {300, 100, TextDirection::vertical, true}, {nan, 300, std::nullopt, false},
      {100, nan, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefers_vertical_layout("日本語のテキスト", c.width, c.height, c.direction), c.vertical)
        << c.width << "x" << c.height;
  }
  // Empty text stays horizontal even when the direction and the tall box both ask for columns.
  EXPECT_FALSE(prefers_vertical_layout("", 100, 300, TextDirection::vertical));
}

}  // namespace
}  // namespace velumi::renderer
