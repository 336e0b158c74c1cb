#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "renderer/font/font.h"
#include "renderer/segment/hyphenation.h"
#include "renderer/shape/shaping.h"

namespace velumi::renderer {

enum class TextAlign : std::uint8_t { left, center, right };

// One text to typeset at one size. The fonts are borrowed and must outlive the call.
struct LayoutRequest {
  std::optional<float> font_size;
  std::optional<float> max_width;
  std::optional<float> max_height;
  const Font* font = nullptr;
  std::vector<const Font*> fallback_fonts;
  bool vertical = false;
  bool center_punctuation = false;
  std::optional<TextAlign> align;
  std::optional<HyphenationLanguage> hyphenation_language;

  LayoutRequest with_hyphenation_language(std::string_view tag) const;
};

// One line, or one column of vertical text. Glyphs are in visual order; their clusters
// are byte offsets into the laid-out text. The pen starts at (x, y), y downward.
struct LayoutLine {
  std::vector<ShapedGlyph> glyphs;
  std::size_t start = 0;
  std::size_t end = 0;
  float x = 0;
  float y = 0;
  float advance = 0;
  ShapeDirection direction = ShapeDirection::left_to_right;
};

struct TextLayout {
  std::vector<LayoutLine> lines;
  float width = 0;
  float height = 0;
  float font_size = 0;
};

// Exclamation and question marks of vertical text merged into their paired forms
// (!! → ‼, ?? → ⁇, ?! → ⁈, !? → ⁉).
std::string merge_vertical_marks(std::string_view text);

// Chooses the lines of one paragraph from its segments' widths: returns the start
// index of every line (the first is 0). `hyphen_widths[k]` is charged when a line
// ends after segment k (except the paragraph's last). A limit that is not finite
// and positive gives one line.
std::vector<std::size_t> break_paragraph(const std::vector<float>& widths, const std::vector<float>& hyphen_widths,
                                         float limit);

Result<TextLayout> layout_size(const LayoutRequest& request, std::string_view text, float font_size);

// The layout at exactly the request's font size (1 when unset), neither clamped nor tested for fit.
Result<TextLayout> auto_size(const LayoutRequest& request, std::string_view text);

}  // namespace velumi::renderer
