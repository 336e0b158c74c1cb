/*
 * Searches for the font size of one text block by laying the text out again at different sizes.
 * PageSizeLimits turns the page and area dimensions into the range to search. fit_plain judges a
 * size by the layout's extent alone, while fit_in_balloon also renders the sprite and compares its
 * pixels with the balloon mask. Both try the largest size first, then the smallest, and bisect the
 * whole sizes between only when the first fails and the second fits. Layout and rendering come in
 * as functions, and their errors end the search at once.
 */
#include "app/renderer/font_size_fitting.h"

#include <algorithm>
#include <cmath>

namespace velumi::app {
namespace {

using renderer::LayoutRequest;
using renderer::PlacedSprite;
using renderer::RectF;
using renderer::TextLayout;

// Takes the request by value, so the size and limits of one attempt never reach the caller's
// request or the next attempt.
Result<TextLayout> layout_at(LayoutRequest request, std::string_view text, float size, float max_width,
                             float max_height, const LayoutFunction& layout = renderer::auto_size) {
  request.font_size = std::max(size, 1.0f);
  request.max_width = max_width;
  request.max_height = max_height;
  return layout(request, text);
}

// Comparisons with NaN fail, so a NaN extent never fits.
bool layout_fits(const TextLayout& layout, const RectF& area) {
  return area.width >= layout.width && area.height >= layout.height;
}

}  // namespace

PageSizeLimits PageSizeLimits::for_page(float width, float height) {
  PageSizeLimits limits;
  // One ninetieth of the longer side, kept in 12..28. A 1200 × 1800 page gives 20, so the minimum
  // size is 20 and the floor 21. The cap of 28 keeps the floor at 29 or less, below the default
  // ceiling of 72, as the clamp in upper_size requires.
  limits.base_size = std::clamp(std::max(width, height) / 90.0f, 12.0f, 28.0f);
  limits.minimum_size = std::round(limits.base_size);
  limits.size_floor = limits.base_size + 1;
  return limits;
}

float PageSizeLimits::upper_size(const RectF& area) const {
  const float by_height = 0.45f * area.height;
  const float by_width = 0.9f * area.width;
  // std::min with a NaN gives a result that depends on argument order, so a NaN side is dropped
  // explicitly and the other one decides. With both NaN the floor is used. An area 80 wide and 100
  // high gives min(45, 72) = 45.
  float upper = std::isnan(by_height) ? by_width : std::isnan(by_width) ? by_height : std::min(by_height, by_width);
  if (std::isnan(upper)) upper = size_floor;
  return std::clamp(upper, size_floor, size_ceiling);
}

float PageSizeLimits::first_size(const RectF& area) const {
  return std::max(std::round(upper_size(area)), minimum_size);
}

Result<TextLayout> fit_plain(const LayoutRequest& request, std::string_view text, std::optional<float> style_size,
                             const RectF& area, const PageSizeLimits& limits, const LayoutFunction& layout_fn) {
  // A style size skips the search and the fit test, so the returned layout may be larger than the
  // area.
  if (style_size) return layout_at(request, text, *style_size, area.width, area.height, layout_fn);
  const float m = limits.first_size(area);
  auto first = layout_at(request, text, m, area.width, area.height, layout_fn);
  if (!first || layout_fits(*first, area)) return first;
  // The smallest size is returned even when it overflows: text that fits nowhere is still laid out
  // rather than dropped.
  auto best = layout_at(request, text, limits.minimum_size, area.width, area.height, layout_fn);
  if (!best || !layout_fits(*best, area)) return best;
  // Bisection relies on larger sizes not fitting once a smaller one fails. With minimum 20 and
  // first size 45 it covers 20..44 and tries 32; if that fits, it goes on with 33..44 and tries
  // 38. `best` holds the largest size that has fitted so far.
  auto low = static_cast<long>(limits.minimum_size), high = static_cast<long>(m) - 1;
  while (low <= high) {
    const long mid = low + (high - low) / 2;
    auto layout = layout_at(request, text, static_cast<float>(mid), area.width, area.height, layout_fn);
    if (!layout) return layout;
    if (layout_fits(*layout, area)) {
      best = std::move(layout);
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return best;
}

bool sprite_leaves_balloon(const PlacedSprite& placed, const renderer::BubbleIndex& index, std::uint8_t number) {
  // Rounds the position to whole pixels, so that sprite pixels line up one to one with mask
  // pixels.
  const long origin_x = std::lround(placed.x), origin_y = std::lround(placed.y);
  const renderer::Sprite& sprite = placed.sprite;
  const renderer::BubbleMask& mask = index.mask;
  for (std::uint32_t py = 0; py < sprite.height; ++py)
    for (std::uint32_t px = 0; px < sprite.width; ++px) {
      // Nearly transparent pixels, such as faint antialiased edges, may cross the border. A sprite
      // with nothing above this alpha never counts as leaving.
      if (sprite.alpha(px, py) <= 8) continue;
      const long x = origin_x + px, y = origin_y + py;
      // Pixels beyond the mask belong to no balloon; this test must also come before the mask
      // lookup.
      if (x < 0 || y < 0 || x >= long(mask.width) || y >= long(mask.height)) return true;
      if (mask.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) != number) return true;
    }
  return false;
}

// Renders even when the layout is too large and reports that in `fits`, because fit_in_balloon
// needs a sprite to return for a style size or an overflowing minimum.
Result<SizedSprite> render_block_at_size(const LayoutRequest& request, std::string_view text, float size,
                                         const RectF& area, const renderer::BubbleIndex& index, std::uint8_t number,
                                         const SpriteRenderer& render, const LayoutFunction& layout_fn) {
  auto layout = layout_at(request, text, size, std::max(area.width, 1.0f), std::max(area.height, 1.0f), layout_fn);
  if (!layout) return std::unexpected(layout.error());
  auto sprite = render(*layout);
  if (!sprite) return std::unexpected(sprite.error());
  // Layout gets an area of at least one pixel a side, but the result is measured against the real
  // area with half a pixel of tolerance.
  const bool fits = layout->width <= area.width + 0.5f && layout->height <= area.height + 0.5f &&
                    !sprite_leaves_balloon(*sprite, index, number);
  return SizedSprite{std::move(*sprite), fits};
}

// An empty optional means the size does not fit and the search may go on; an error means layout or
// rendering failed and the search must stop.
Result<std::optional<PlacedSprite>> fit_block_in_balloon(const LayoutRequest& request, std::string_view text,
                                                         float size, const RectF& area,
                                                         const renderer::BubbleIndex& index, std::uint8_t number,
                                                         const SpriteRenderer& render, const LayoutFunction& layout_fn) {
  auto layout = layout_at(request, text, size, std::max(area.width, 1.0f), std::max(area.height, 1.0f), layout_fn);
  if (!layout) return std::unexpected(layout.error());
  // Tests the extent before rendering, so oversized attempts skip the costly rendering and pixel
  // scan.
  if (!(layout->width <= area.width + 0.5f && layout->height <= area.height + 0.5f)) return std::nullopt;
  auto sprite = render(*layout);
  if (!sprite) return std::unexpected(sprite.error());
  if (sprite_leaves_balloon(*sprite, index, number)) return std::nullopt;
  return std::optional<PlacedSprite>(std::move(*sprite));
}

Result<PlacedSprite> fit_in_balloon(const LayoutRequest& request, std::string_view text,
                                    std::optional<float> style_size, const RectF& area, const PageSizeLimits& limits,
                                    const renderer::BubbleIndex& index, std::uint8_t number,
                                    const SpriteRenderer& render, const LayoutFunction& layout_fn) {
  if (style_size) {
    auto sized = render_block_at_size(request, text, *style_size, area, index, number, render, layout_fn);
    if (!sized) return std::unexpected(sized.error());
    return std::move(sized->sprite);
  }
  const float m = limits.first_size(area);
  auto first = fit_block_in_balloon(request, text, m, area, index, number, render, layout_fn);
  if (!first) return std::unexpected(first.error());
  if (*first) return std::move(**first);
  auto smallest = render_block_at_size(request, text, limits.minimum_size, area, index, number, render, layout_fn);
  if (!smallest) return std::unexpected(smallest.error());
  if (!smallest->fits) return std::move(smallest->sprite);
  PlacedSprite best = std::move(smallest->sprite);
  // Starts one above the minimum, whose sprite is already in `best`. With minimum 20 and first
  // size 45 the range is 21..44.
  auto low = static_cast<long>(limits.minimum_size) + 1, high = static_cast<long>(m) - 1;
  while (low <= high) {
    const long mid = low + (high - low) / 2;
    auto fitted = fit_block_in_balloon(request, text, static_cast<float>(mid), area, index, number, render, layout_fn);
    if (!fitted) return std::unexpected(fitted.error());
    if (*fitted) {
      best = std::move(**fitted);
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return best;
}

}  // namespace velumi::app
