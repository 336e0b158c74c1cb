#pragma once
// Choosing the font size of one text block: the largest whole size whose layout fits the
// block's text area and, for a block in a balloon, whose sprite stays inside the balloon.

#include <functional>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "renderer/layout/bubble_index.h"
#include "renderer/layout/text_layout.h"
#include "renderer/render/sprite.h"

namespace velumi::app {

struct PageSizeLimits {
  float base_size = 12;
  float minimum_size = 12;
  float size_floor = 13;
  float size_ceiling = 72;

  static PageSizeLimits for_page(float width, float height);
  // min(0.45 × area height, 0.9 × area width) clamped to floor..ceiling.
  float upper_size(const renderer::RectF& area) const;
  // The first size a search tries: the upper size rounded, at least the minimum size.
  float first_size(const renderer::RectF& area) const;
};

using LayoutFunction = std::function<Result<renderer::TextLayout>(const renderer::LayoutRequest&, std::string_view)>;
using SpriteRenderer = std::function<Result<renderer::PlacedSprite>(const renderer::TextLayout&)>;

// Largest size in minimum..first size whose layout fits the area; a style size is used as is.
Result<renderer::TextLayout> fit_plain(const renderer::LayoutRequest& request, std::string_view text,
                                       std::optional<float> style_size, const renderer::RectF& area,
                                       const PageSizeLimits& limits,
                                       const LayoutFunction& layout = renderer::auto_size);

// True when a pixel of alpha above 8 falls outside balloon `number`.
bool sprite_leaves_balloon(const renderer::PlacedSprite& placed, const renderer::BubbleIndex& index,
                           std::uint8_t number);

struct SizedSprite {
  renderer::PlacedSprite sprite;
  bool fits = false;
};

Result<SizedSprite> render_block_at_size(const renderer::LayoutRequest& request, std::string_view text, float size,
                                         const renderer::RectF& area, const renderer::BubbleIndex& index,
                                         std::uint8_t number, const SpriteRenderer& render,
    const LayoutFunction& layout = renderer::auto_size);

Result<std::optional<renderer::PlacedSprite>> fit_block_in_balloon(const renderer::LayoutRequest& request,
                                                                   std::string_view text, float size,
                                                                   const renderer::RectF& area,
                                                                   const renderer::BubbleIndex& index,
                                                                   std::uint8_t number, const SpriteRenderer& render,
    const LayoutFunction& layout = renderer::auto_size);

// The balloon search: the largest size whose sprite fits the area and stays in balloon `number`.
Result<renderer::PlacedSprite> fit_in_balloon(const renderer::LayoutRequest& request, std::string_view text,
                                              std::optional<float> style_size, const renderer::RectF& area,
                                              const PageSizeLimits& limits, const renderer::BubbleIndex& index,
                                              std::uint8_t number, const SpriteRenderer& render,
    const LayoutFunction& layout = renderer::auto_size);

}  // namespace velumi::app
