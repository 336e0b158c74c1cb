#pragma once
// Shaping text into positioned glyphs, with a font chosen per character.
//
// `shape_script_runs` cuts a text into runs of one script (neutral
// characters join the run they sit in), picks a font for each character
// from an ordered list (the block's primary font, then the fallbacks; a
// fallback that served the previous character is kept while it covers the
// next one), and shapes each stretch of one script and one font with
// HarfBuzz. Positions come back in pixels: font units × font size / units
// per em, y up. Clusters are byte offsets into the text given.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "renderer/font/font.h"

namespace velumi::renderer {

// An OpenType tag such as "vert" or a script tag such as "Hani".
using Tag4 = std::array<char, 4>;

constexpr Tag4 tag4(const char (&text)[5]) { return {text[0], text[1], text[2], text[3]}; }

struct FontFeature {
  Tag4 tag{};
  std::uint32_t value = 1;
  std::uint32_t start = 0;
  std::uint32_t end = UINT32_MAX;  // start 0, end max: the whole run
  bool operator==(const FontFeature&) const = default;
};

enum class ShapeDirection : std::uint8_t { left_to_right, right_to_left, top_to_bottom };

struct ShapingOptions {
  std::span<const FontFeature> features;
  float font_size = 16;
  ShapeDirection direction = ShapeDirection::left_to_right;
  // ISO 15924 tag; `shape_script_runs` sets it per run, `shape` uses it as
  // given (absent: HarfBuzz guesses from the text).
  std::optional<Tag4> script;
};

struct ShapedGlyph {
  const Font* font = nullptr;  // one of the fonts passed in
  std::uint32_t glyph_id = 0;
  std::uint32_t cluster = 0;  // byte offset of the cluster's first character
  float x_advance = 0;
  float y_advance = 0;  // y up: negative when a vertical run moves down
  float x_offset = 0;
  float y_offset = 0;
};

// One run of one script and one font; glyphs in visual order (a
// right-to-left run comes reversed).
struct ShapedRun {
  std::vector<ShapedGlyph> glyphs;
  float advance_x = 0;
  float advance_y = 0;
  std::optional<Tag4> script;  // the script tag it was shaped with, if one was set
};

// Runs in logical order; empty for an empty text or no fonts. The first
// error of a run ends the call. A stretch longer than HarfBuzz takes safely
// comes as several runs, and an overlong cluster loses its tail, with a
// warning (shaping_chunks.h).
Result<std::vector<ShapedRun>> shape_script_runs(std::string_view text, std::span<const Font* const> fonts,
                                                 const ShapingOptions& options);

// The whole text as one run with one font; a text of more than one chunk's
// bytes (shaping_chunks.h) is refused.
Result<ShapedRun> shape(std::string_view text, const Font& font, const ShapingOptions& options);

// The script tag a run of `script` is shaped with, or none (HarfBuzz
// guesses): Arabic "Arab"; Han, Hiragana and Katakana "Hani"; Hebrew
// "Hebr"; Syriac "Syrc"; Thaana "Thaa"; Thai "Thai"; NKo "Nkoo"; Adlam "Adlm".
// `script` is an ICU `UScriptCode`.
std::optional<Tag4> shaping_script_tag(int script);

}  // namespace velumi::renderer
