#pragma once
// How a translation is typeset: fonts, size, fill colour, effect, outline,
// alignment. Colours are 4 channels R, G, B, A (255 opaque).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text/text_direction.h"
#include "core/text/text_shader_effect.h"

namespace velumi::core {

using Rgba = std::array<std::uint8_t, 4>;

struct TextStrokeStyle {
  bool enabled = true;
  Rgba color{255, 255, 255, 255};
  std::optional<float> width_px;  // page pixels

  bool operator==(const TextStrokeStyle&) const = default;
};

struct TextStyle {
  // In order of preference; empty leaves the choice to the renderer's
  // defaults for the script of the text.
  std::vector<std::string> font_families;
  std::optional<float> font_size;  // page pixels; none = chosen when rendering
  Rgba color{};
  std::optional<TextShaderEffect> effect;
  std::optional<TextStrokeStyle> stroke;
  std::optional<TextAlign> text_align;

  bool operator==(const TextStyle&) const = default;
};

}  // namespace velumi::core
