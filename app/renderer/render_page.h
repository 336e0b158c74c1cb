#pragma once
// Typesetting every translated block of a page and composing the finished page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/renderer/font_book.h"
#include "base/image/decoded_image.h"
#include "core/scene/ids.h"
#include "core/scene/transform.h"
#include "core/text/font_prediction.h"
#include "core/text/text_direction.h"
#include "core/text/text_style.h"
#include "renderer/layout/bubble_index.h"
#include "renderer/layout/text_layout.h"
#include "renderer/render/renderer.h"

namespace velumi::app {

struct RenderInput {
  core::NodeId node_id;
  std::string text;  // the translation, trimmed
  std::optional<core::TextStyle> style;
  std::optional<core::FontPrediction> font_prediction;
  renderer::RectF box;
  float rotation_deg = 0;
  bool lock_layout_box = false;
  std::optional<core::TextDirection> source_direction;
};

struct RenderPageOptions {
  std::optional<std::string> default_font;
  std::optional<std::string> language;
  std::optional<core::TextStrokeStyle> default_stroke;
  std::uint32_t supersample = 2;
  std::uint8_t downsample_filter = 4;
  core::TextShaderEffect default_effect;
};

struct RenderedBlock {
  core::NodeId node_id;
  renderer::Sprite sprite;
  core::Transform sprite_transform;
  bool vertical = false;
};

struct RenderedPage {
  image::DecodedImage image;  // RGBA 8
  std::vector<RenderedBlock> blocks;
};

// Never fails: a block that cannot be rendered is reported ("render failed: …") and left out.
RenderedPage render_page(const FontBook& fonts, const image::DecodedImage& base,
                         const image::DecodedImage* overlay, const image::DecodedImage* bubble_mask,
                         std::uint32_t page_width, std::uint32_t page_height, const std::vector<RenderInput>& inputs,
                         const RenderPageOptions& options);

// The font of the first candidate that resolves: exact PostScript name, cached Google variant
// ("Family:700"), family name, cached Google family at 400.
Result<renderer::Font> resolve_block_font(const FontBook& fonts, const std::vector<std::string>& candidates);

// The font a block of `text` is set in when neither its style nor the run
// names one: the first of the script's default families that resolves.
Result<renderer::Font> default_block_font(const FontBook& fonts, std::string_view text);

// The outline of a block: its own stroke, the page's default, or an automatic one contrasting
// with the fill colour (width from the font prediction, else min(8, max(1.2, 0.1 × size))).
struct BlockOutline {
  bool enabled = false;
  renderer::Rgba color{};
  float width = 0;
};
BlockOutline block_outline(const std::optional<core::TextStyle>& style, const std::optional<core::TextStrokeStyle>& page_default,
                           const std::optional<core::FontPrediction>& prediction, renderer::Rgba fill, float font_size);

// Source-over blending of straight-alpha RGBA `top` onto `canvas` at (x, y), clipped.
void blend_over(image::DecodedImage& canvas, const image::DecodedImage& top, std::int64_t x, std::int64_t y);

}  // namespace velumi::app
