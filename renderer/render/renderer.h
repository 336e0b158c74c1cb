#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error/error.h"
#include "renderer/layout/text_layout.h"
#include "renderer/render/sprite.h"
#include "renderer/render/surface_bound.h"

namespace velumi::renderer {

using Rgba = std::array<std::uint8_t, 4>;

// How one block's sprite is drawn.
struct RenderOptions {
  bool stroke_enabled = false;
  Rgba stroke_color{255, 255, 255, 255};
  float stroke_width = 0;      // output pixels, outward from the glyph edge
  std::uint32_t supersample = 2;  // clamped to 2..4
  std::uint8_t downsample_filter = 1;  // 0 nearest, 1 triangle, 2 Catmull-Rom, 3 Gaussian, 4 Lanczos 3
  Rgba fill_color{0, 0, 0, 255};
  float margin = 0;
  float font_size = 16;
  bool italic = false;
  bool bold = false;
  std::optional<Rgba> background;
  bool anti_alias = true;
  // The longest side the supersampled surface may have (the page renderer
  // allows four times the page's longer side); beyond it, or beyond
  // `kMaxRenderSurfacePixels`, the sprite is drawn smaller (surface_bound.h).
  std::optional<std::uint32_t> max_surface_side;
};

class Renderer {
 public:
  // The layout drawn on a supersampled surface (strokes of every glyph before any fill),
  // scaled down on premultiplied pixels and returned with straight alpha.
  static Result<Sprite> render(const TextLayout& layout, const RenderOptions& options);
};

// Grey-level dilation with a square window of radius `radius`.
std::vector<std::uint8_t> dilate_coverage(const std::vector<std::uint8_t>& coverage, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t radius);

// Premultiplied RGBA of a coverage bitmap in one colour (row-major, R G B A bytes), or nothing
// for no coverage or a transparent colour.
std::optional<std::vector<std::uint8_t>> coverage_to_pixmap(std::uint32_t width, std::uint32_t height,
                                                            const std::vector<std::uint8_t>& coverage, Rgba color);

// Straight alpha from premultiplied: alpha 1..254 rescales the colour, 0 and 255 stay.
void unpremultiply(std::vector<std::uint8_t>& rgba);

}  // namespace velumi::renderer
