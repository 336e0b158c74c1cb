/*
 * Chooses fallback fonts and vertical setting from the scripts of a text's characters. Both
 * decisions decode the UTF-8 text code point by code point and test each script against fixed
 * groups. The font choice goes through the three-flag scan, while the vertical choice runs its own
 * loop that ends at the first match.
 */
#include "renderer/script/script_scan.h"

#include "base/text/utf8.h"
#include "renderer/script/unicode_script.h"

namespace velumi::renderer {
namespace {

bool is_rtl(UScriptCode s) {
  return s == USCRIPT_ARABIC || s == USCRIPT_HEBREW || s == USCRIPT_SYRIAC || s == USCRIPT_THAANA ||
         s == USCRIPT_NKO || s == USCRIPT_ADLAM;
}

bool is_cjk(UScriptCode s) {
  return s == USCRIPT_BOPOMOFO || s == USCRIPT_HAN || s == USCRIPT_HANGUL || s == USCRIPT_HIRAGANA ||
         s == USCRIPT_KATAKANA;
}

bool is_thai_group(UScriptCode s) {
  return s == USCRIPT_KHMER || s == USCRIPT_LAO || s == USCRIPT_MYANMAR || s == USCRIPT_THAI;
}

// Hangul is left out, unlike in is_cjk, so purely Korean text stays horizontal even in a tall box.
bool is_vertical_capable(UScriptCode s) {
  return s == USCRIPT_BOPOMOFO || s == USCRIPT_HAN || s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA;
}

}  // namespace

ScriptScan scan_scripts(std::string_view text) {
  ScriptScan scan;
  std::size_t pos = 0;
  // next_code_point advances pos, which is what ends this loop.
  while (pos < text.size() && !(scan.has_rtl && scan.has_cjk && scan.has_thai)) {
    const UScriptCode script = unicode_script(next_code_point(text, pos));
    scan.has_rtl = scan.has_rtl || is_rtl(script);
    scan.has_cjk = scan.has_cjk || is_cjk(script);
    scan.has_thai = scan.has_thai || is_thai_group(script);
  }
  return scan;
}

std::vector<std::string> default_font_families(std::string_view text) {
  const ScriptScan scan = scan_scripts(text);
  // Test order settles mixed text: Arabic with one Han character gets the CJK family.
  if (scan.has_cjk) return {"Microsoft YaHei"};
  if (scan.has_rtl) return {"Segoe UI"};
  if (scan.has_thai) return {"Leelawadee UI", "Leelawadee", "Tahoma"};
  return {"Comic Neue", "Bangers", "Comic Sans MS", "Trebuchet MS", "Segoe UI", "Arial"};
}

bool prefers_vertical_layout(std::string_view text, float width, float height,
                             std::optional<core::TextDirection> direction) {
  bool capable = false;
  std::size_t pos = 0;
  while (pos < text.size() && !capable) capable = is_vertical_capable(unicode_script(next_code_point(text, pos)));
  // Tested before direction, so an explicit vertical setting cannot turn Latin-only text.
  if (!capable) return false;
  if (direction) return *direction == core::TextDirection::vertical;
  // A square box, say 40 by 40, stays horizontal.
  return height > width;  // false when either is NaN
}

}  // namespace velumi::renderer
