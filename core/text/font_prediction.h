#pragma once
// The font classifier's result for a text block. Colours here are 3
// channels R, G, B.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text/text_direction.h"

namespace velumi::core {

using Rgb = std::array<std::uint8_t, 3>;

struct TopFont {
  std::uint64_t index = 0;  // the classifier's font class number
  float score = 0.0f;       // higher is more likely

  bool operator==(const TopFont&) const = default;
};

struct NamedFontPrediction {
  std::uint64_t index = 0;
  std::string name;                 // as the classifier's label table gives it
  std::optional<std::string> language;
  float probability = 0.0f;         // the same value as in `top_fonts`
  bool serif = false;

  bool operator==(const NamedFontPrediction&) const = default;
};

struct FontPrediction {
  std::vector<TopFont> top_fonts;  // best first
  // The classes of `top_fonts` that the label table knows, same order.
  std::vector<NamedFontPrediction> named_fonts;
  TextDirection direction = TextDirection::horizontal;
  Rgb text_color{};
  Rgb stroke_color{};
  float font_size_px = 0.0f;
  float stroke_width_px = 0.0f;
  float line_height = 0.0f;  // multiple of the font size
  float angle_deg = 0.0f;

  bool operator==(const FontPrediction&) const = default;
};

}  // namespace velumi::core
