/*
 * Renders the text blocks of a page to sprites and composites them over the base image and the
 * optional overlay. A first pass assigns blocks to balloons and counts them, since the area a
 * block may fill depends on how many share its balloon. A second pass resolves each block's font,
 * builds the layout request, fits the size and keeps the placed sprite. Only then are the layers
 * blended, in input order. A block that returns an error is logged and left out, and the rest of
 * the page is still produced.
 */
#include "app/renderer/render_page.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/ranges.h>

#include "app/google_fonts/google_fonts_service.h"
#include "app/renderer/font_size_fitting.h"
#include "base/image/grey.h"
#include "base/log/span.h"
#include "renderer/font/font_loading.h"
#include "renderer/script/script_scan.h"

namespace velumi::app {
namespace {

using renderer::Font;
using renderer::RectF;

// Gives an empty box at least one pixel a side, growing right and down from its unchanged origin.
RectF widened(RectF box) {
  box.width = std::max(box.width, 1.0f);
  box.height = std::max(box.height, 1.0f);
  return box;
}

renderer::TextAlign to_align(core::TextAlign align) {
  switch (align) {
    case core::TextAlign::left: return renderer::TextAlign::left;
    case core::TextAlign::right: return renderer::TextAlign::right;
    default: return renderer::TextAlign::center;
  }
}

// Converting a NaN or out-of-range floating value to an integer is undefined in C++, so those
// cases are settled before the cast. The bound 9.2e18 lies just under the 64-bit limit of about
// 9.223e18.
std::int64_t saturate_i64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Rebuilds the font from a copied face record, so the requested weight applies to this font only
// and the source font's record keeps its own.
Font with_weight(const Font& font, std::uint16_t weight) {
  renderer::FaceRecord record = font.face();
  record.weight = weight;
  return Font(std::move(record), font.data());
}

}  // namespace

// Tries the candidates in order and, for each, an exact PostScript name, a cached Google Fonts
// variant, a family name, and last the cached regular style. Only a miss moves on to the next step
// or candidate; a load or cache error ends the whole search. The database stays locked until
// return, since loading works on the shared database.
Result<Font> resolve_block_font(const FontBook& fonts, const std::vector<std::string>& candidates) {
  auto locked = fonts.lock_database();
  if (!locked) return fail(Error("failed to lock fontbook").caused_by(locked.error()));
  renderer::FontDatabase& database = **locked;
  const auto& google = fonts.google_fonts();
  for (const std::string& candidate : candidates) {
    // Taken anew for each candidate as a separate copy, so the loop does not depend on the
    // database's own list while fonts are loaded.
    const std::vector<renderer::FaceRecord> faces = database.faces();
    for (const renderer::FaceRecord& face : faces)
      if (face.post_script_name == candidate) return renderer::load_face(database, face.id);
    // A colon marks a variant spec. When the cache has no such variant, the same string still goes
    // through the family lookup below.
    if (candidate.find(':') != std::string::npos && google) {
      const FontVariantSpec spec = parse_font_variant_spec(candidate);
      auto bytes = google->read_cached_font(spec.family, spec.weight, spec.style);
      if (!bytes) return std::unexpected(bytes.error());
      if (*bytes) {
        auto font = renderer::load_font_faces(database, std::move(**bytes));
        if (!font) return std::unexpected(font.error());
        // The font carries the weight named in the spec, whatever weight the loaded file's record
        // states.
        return with_weight(*font, spec.weight);
      }
    }
    if (auto name = postscript_name_for_family(faces, candidate))
      return renderer::load_face_by_postscript_name(database, *name);
    if (google) {
      auto bytes = google->read_cached_font(candidate, 400, "normal");
      if (!bytes) return std::unexpected(bytes.error());
      if (*bytes) return renderer::load_font_faces(database, std::move(**bytes));
    }
  }
  // Also reached with an empty candidate list.
  return fail("no font found for candidates: {}", candidates);
}

Result<renderer::Font> default_block_font(const FontBook& fonts, std::string_view text) {
  return resolve_block_font(fonts, renderer::default_font_families(text));
}

// Chooses the outline in order: the block's own stroke, the page default, then an automatic one.
// An explicit stroke without a width takes the automatic width; the predicted width counts only
// when no stroke is set at all.
BlockOutline block_outline(const std::optional<core::TextStyle>& style,
                           const std::optional<core::TextStrokeStyle>& page_default,
                           const std::optional<core::FontPrediction>& prediction, renderer::Rgba fill,
                           float font_size) {
  // A tenth of the font size, kept in 1.2..8: size 10 gives 1.2, size 40 gives 4 and size 100
  // gives 8.
  const float automatic_width = std::min(8.0f, std::max(1.2f, 0.1f * font_size));
  const core::TextStrokeStyle* stroke = style && style->stroke ? &*style->stroke : page_default ? &*page_default : nullptr;
  if (stroke) {
    // A disabled stroke on the block settles the matter; the page default cannot switch it on
    // again.
    if (!stroke->enabled) return {};
    return {true, stroke->color, stroke->width_px.value_or(automatic_width)};
  }
  // Weighted brightness picks the contrasting colour. Pure red gives about 76 and gets a white
  // outline; yellow gives about 226 and gets a black one.
  const double luminance = 0.299 * fill[0] + 0.587 * fill[1] + 0.114 * fill[2];
  BlockOutline outline;
  outline.enabled = true;
  outline.color = luminance <= 128 ? renderer::Rgba{255, 255, 255, 255} : renderer::Rgba{0, 0, 0, 255};
  outline.width = prediction && prediction->stroke_width_px > 0 ? prediction->stroke_width_px : automatic_width;
  return outline;
}

// Draws `top` over `canvas` with its corner at (x, y), using source-over blending on colours not
// premultiplied by alpha. Both images must have four bytes per pixel, as the index arithmetic
// assumes.
void blend_over(image::DecodedImage& canvas, const image::DecodedImage& top, std::int64_t x, std::int64_t y) {
  // Clips to the canvas. With x = -3 the loop starts at canvas column 0, which reads source column
  // 3.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + std::int64_t{top.width}, canvas.width);
  const std::int64_t y1 = std::min<std::int64_t>(y + std::int64_t{top.height}, canvas.height);
  for (std::int64_t cy = y0; cy < y1; ++cy)
    for (std::int64_t cx = x0; cx < x1; ++cx) {
      const std::uint8_t* s = &top.pixels[(std::size_t(cy - y) * top.width + std::size_t(cx - x)) * 4];
      std::uint8_t* d = &canvas.pixels[(std::size_t(cy) * canvas.width + std::size_t(cx)) * 4];
      const unsigned sa = s[3];
      if (sa == 0) continue;
      if (sa == 255) {
        std::copy(s, s + 4, d);
        continue;
      }
      const unsigned da = d[3];
      const unsigned out_a255 = sa * 255 + da * (255 - sa);  // alpha × 255
      if (out_a255 == 0) continue;
      // Alpha stays scaled by 255 so that integer division rounds only once, and adding half the
      // divisor rounds to nearest. White at alpha 128 over opaque black gives (255·128·255 +
      // 32512) / 65025 = 128, and the alpha stays 255.
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<std::uint8_t>((s[c] * sa * 255 + d[c] * da * (255 - sa) + out_a255 / 2) / out_a255);
      d[3] = static_cast<std::uint8_t>((out_a255 + 127) / 255);
    }
}

RenderedPage render_page(const FontBook& fonts, const image::DecodedImage& base, const image::DecodedImage* overlay,
                         const image::DecodedImage* bubble_mask, std::uint32_t page_width, std::uint32_t page_height,
                         const std::vector<RenderInput>& inputs, const RenderPageOptions& options) {
  const log::Span span(log::Level::info, kRendererLogTarget, "render_page", {{"blocks", inputs.size()}});

  struct Placement {
    std::optional<std::uint8_t> balloon;
    RectF balloon_rect;
  };
  // Runs parallel to `inputs`. An entry without a balloon means plain fitting in the block's own
  // box.
  std::vector<Placement> placements(inputs.size());
  std::optional<renderer::BubbleIndex> index;
  std::map<std::uint8_t, int> blocks_in_balloon;
  if (bubble_mask) {
    const image::DecodedImage grey = image::to_grey(*bubble_mask);
    index = renderer::build_bubble_index({grey.width, grey.height, grey.pixels});
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const RenderInput& input = inputs[i];
      // Blocks with a locked box get no balloon and are not counted, so they do not stop another
      // block from having the balloon to itself.
      if (input.text.empty() || input.lock_layout_box) continue;
      const RectF box = widened(input.box);
      const bool vertical = renderer::prefers_vertical_layout(input.text, box.width, box.height, input.source_direction);
      if (auto found = renderer::dominant_label_record(*index, box, vertical)) {
        placements[i] = {found->second, found->first};
        ++blocks_in_balloon[found->second];
      }
    }
  }
  const PageSizeLimits limits = PageSizeLimits::for_page(float(page_width), float(page_height));
  // A sprite's supersampled surface stays within four times the page's longer side.
  const auto max_surface_side = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{std::max(page_width, page_height)} * 4, UINT32_MAX));

  RenderedPage page;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const RenderInput& input = inputs[i];
    if (input.text.empty()) continue;
    const Placement& placement = placements[i];
    // A block alone in its balloon may use the balloon's whole rectangle. Blocks that share one
    // keep to their own boxes, as they would otherwise all be centred on the same spot. The counts
    // must therefore be complete before this loop starts.
    const RectF area = placement.balloon && blocks_in_balloon[*placement.balloon] == 1 ? placement.balloon_rect
                                                                                      : widened(input.box);
    // The lambda lets any step return an error that ends this block but not the page.
    auto block = [&]() -> Result<RenderedBlock> {
      std::vector<std::string> candidates;
      if (input.style) candidates = input.style->font_families;
      // The default font stands in only when the style lists no families. If it lists some and
      // none resolves, the block fails.
      if (candidates.empty() && options.default_font) candidates.push_back(*options.default_font);
      auto font = candidates.empty() ? default_block_font(fonts, input.text) : resolve_block_font(fonts, candidates);
      if (!font) return std::unexpected(font.error());

      const core::TextShaderEffect effect =
          input.style && input.style->effect ? *input.style->effect : options.default_effect;
      renderer::Rgba color{0, 0, 0, 255};
      // A style, when present, decides the colour even if a prediction exists; predicted colours
      // are made opaque.
      if (input.style) color = input.style->color;
      else if (input.font_prediction)
        color = {input.font_prediction->text_color[0], input.font_prediction->text_color[1],
                 input.font_prediction->text_color[2], 255};
      const RectF box = widened(input.box);
      // Orientation follows the block's own box, not the balloon area, so it agrees with the value
      // used to find the balloon.
      const bool vertical = renderer::prefers_vertical_layout(input.text, box.width, box.height, input.source_direction);

      renderer::LayoutRequest request;
      // The request holds plain pointers to this block's font and the book's fallback fonts, so it
      // must not outlive either.
      request.font = &*font;
      for (const Font& fallback : fonts.fallback_fonts()) request.fallback_fonts.push_back(&fallback);
      request.vertical = vertical;
      request.center_punctuation = true;
      request.align = input.style && input.style->text_align ? to_align(*input.style->text_align)
                                                             : renderer::TextAlign::center;
      request.hyphenation_language = renderer::HyphenationLanguage::english;
      if (options.language) request = request.with_hyphenation_language(*options.language);

      // Called once for each size the balloon search renders, so the outline is worked out from
      // the layout's font size every time and an automatic width follows the size being tried.
      const SpriteRenderer render_block_sprite = [&](const renderer::TextLayout& layout)
          -> Result<renderer::PlacedSprite> {
        const BlockOutline outline = block_outline(input.style, options.default_stroke, input.font_prediction, color,
                                                   layout.font_size);
        renderer::RenderOptions render;
        render.stroke_enabled = outline.enabled;
        render.stroke_color = outline.color;
        render.stroke_width = outline.width;
        render.supersample = options.supersample;
        render.downsample_filter = options.downsample_filter;
        render.fill_color = color;
        render.margin = 0;
        render.font_size = layout.font_size;
        render.italic = effect.italic;
        render.bold = effect.bold;
        render.max_surface_side = max_surface_side;
        auto sprite = renderer::Renderer::render(layout, render);
        if (!sprite) return std::unexpected(sprite.error());
        // Centres the sprite in the area on whole pixels, so the balloon check and the final
        // blending see the same position. An area at x 10, 100 wide, with a sprite 61 wide gives
        // 29.5, rounded to 30.
        const float x = std::round(area.x + area.width * 0.5f - float(sprite->width) * 0.5f);
        const float y = std::round(area.y + area.height * 0.5f - float(sprite->height) * 0.5f);
        return renderer::PlacedSprite{std::move(*sprite), x, y};
      };

      const std::optional<float> style_size = input.style ? input.style->font_size : std::nullopt;
      Result<renderer::PlacedSprite> placed = [&]() -> Result<renderer::PlacedSprite> {
        // Sprites are checked against the balloon mask even when several blocks share the balloon;
        // sharing changes only the area. Without a balloon, the size is settled from layouts and
        // the sprite is rendered once.
        if (index && placement.balloon)
          return fit_in_balloon(request, input.text, style_size, area, limits, *index, *placement.balloon,
                                render_block_sprite);
        auto layout = fit_plain(request, input.text, style_size, area, limits);
        if (!layout) return std::unexpected(layout.error());
        return render_block_sprite(*layout);
      }();
      if (!placed) return std::unexpected(placed.error());
      RenderedBlock out;
      out.node_id = input.node_id;
      out.sprite_transform = {placed->x, placed->y, float(placed->sprite.width), float(placed->sprite.height),
                              input.rotation_deg};
      out.sprite = std::move(placed->sprite);
      out.vertical = vertical;
      return out;
    }();
    // Skipped blocks leave no gap in `page.blocks`, so its positions need not match `inputs`; use
    // `node_id` to pair them.
    if (!block) {
      log::warn(kRendererLogTarget, fmt::format("render failed: {}", block.error().to_string()),
                {{"node", input.node_id.to_string()}});
      continue;
    }
    page.blocks.push_back(std::move(*block));
  }

  // Both layers are converted to RGBA because blend_over needs four bytes per pixel. The overlay
  // goes on before the text, so it cannot cover it.
  page.image = image::to_rgba8(base);
  if (overlay) blend_over(page.image, image::to_rgba8(*overlay), 0, 0);
  // Later blocks cover earlier ones where sprites overlap.
  for (const RenderedBlock& block : page.blocks) {
    const image::DecodedImage sprite{block.sprite.width, block.sprite.height, image::kRgba8, block.sprite.rgba};
    blend_over(page.image, sprite, saturate_i64(block.sprite_transform.x), saturate_i64(block.sprite_transform.y));
  }
  return page;
}

}  // namespace velumi::app
