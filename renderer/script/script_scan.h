#pragma once
// Decisions taken from the characters of a text block alone, on the plain
// Unicode Script property (Common and Inherited characters belong to no
// group): which font families to try when the block names none, and whether
// the block is set vertically.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text_direction.h"

namespace velumi::renderer {

struct ScriptScan {
  bool has_rtl = false;   // Arabic, Hebrew, Syriac, Thaana, NKo, Adlam
  bool has_cjk = false;   // Bopomofo, Han, Hangul, Hiragana, Katakana
  bool has_thai = false;  // Khmer, Lao, Myanmar, Thai
  bool operator==(const ScriptScan&) const = default;
};

// One pass; stops once all three groups were seen.
ScriptScan scan_scripts(std::string_view text);

// CJK → "Microsoft YaHei"; else right-to-left → "Segoe UI"; else Thai group
// → "Leelawadee UI", "Leelawadee", "Tahoma"; else (and for an empty text)
// "Comic Neue", "Bangers", "Comic Sans MS", "Trebuchet MS", "Segoe UI", "Arial".
std::vector<std::string> default_font_families(std::string_view text);

// False for an empty text and for a text without Bopomofo, Han, Hiragana
// or Katakana; otherwise the direction setting decides, and when it is
// unset, a box taller than wide.
bool prefers_vertical_layout(std::string_view text, float width, float height,
                             std::optional<core::TextDirection> direction);

}  // namespace velumi::renderer
