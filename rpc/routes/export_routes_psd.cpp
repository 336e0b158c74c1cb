/*
 * Turns one page into the bytes of a layered file. A single pass over the page's nodes fills a
 * `PsdDocument`: image and mask nodes set its picture slots, and each text node adds a layer that
 * refers to its font by index and to its sprite by key. The helpers choose the font families to
 * look up and format the debug line about that choice. The document only points at decoded images
 * the function owns, so filling and writing stay within one call.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <variant>

#include "app/renderer/font_book.h"
#include "app/store/blob_ref_check.h"
#include "base/log/log.h"
#include "psd/export.h"
#include "rpc/routes/export_routes.h"

namespace velumi::rpc {

namespace {

constexpr std::string_view kPsdExportLogTarget = "velumi_rpc::psd_export";

// An optional value as debug output shows it: None, or Some("text").
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// Tells a missing style, "None", from a style that lists no families, "Some([])"; two families
// give `Some(["A", "B"])`.
std::string debug_families(const core::TextData& text) {
  if (!text.style) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < text.style->font_families.size(); ++i)
    out += fmt::format("{}\"{}\"", i ? ", " : "", text.style->font_families[i]);
  return out + "])";
}

bool names_a_font_file(std::string_view family) {
  std::string lower(family);
  // The parameter is `unsigned char` because `std::tolower` is undefined for negative values,
  // which bytes of non-ASCII names can be where `char` is signed.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view ext : {".otf", ".ttf", ".ttc", ".woff", ".woff2"})
    if (lower.ends_with(ext)) return true;
  return false;
}

// The families a text layer's font is resolved from: the node's own, with
// the export's fallback font in front when the node names none or names a
// font file rather than a family.
std::vector<std::string> candidate_families(const core::TextData& text, const std::optional<std::string>& fallback) {
  std::vector<std::string> families = text.style ? text.style->font_families : std::vector<std::string>();
  // Only the first family is tested, and it is kept: with fallback "Arial", {"a.ttf", "B"} becomes
  // {"Arial", "a.ttf", "B"}, while {"B", "a.ttf"} stays as it is.
  if (fallback && (families.empty() || names_a_font_file(families.front())))
    families.insert(families.begin(), *fallback);
  return families;
}

psd::PsdTextDirection direction_of(core::TextDirection d) {
  return d == core::TextDirection::vertical ? psd::PsdTextDirection::vertical : psd::PsdTextDirection::horizontal;
}

}  // namespace

Result<std::vector<std::uint8_t>> build_page_psd(const app::Project& project, const app::FontBook& font_book,
                                                 const std::optional<std::string>& default_font,
                                                 const core::PageId& page_id) {
  // `page` and the `text` pointers below point into this copy, so it has to live until the
  // function returns.
  const core::Scene scene = project.scene();
  const core::Page* page = scene.page(page_id);
  if (!page) return fail("page {} not found", page_id);
  // Puts the page id in front of a cause, for errors met once the page is known to exist.
  auto in_page = [&](Error cause) { return fail(Error("page {}", page_id).caused_by(std::move(cause))); };

  // Every decoded image lives here for the write; the document borrows them.
  std::vector<std::unique_ptr<image::DecodedImage>> images;
  auto load = [&](const core::BlobRef& blob) -> Result<const image::DecodedImage*> {
    // The scene comes from disk and from clients: a reference is checked
    // before it can name a file.
    if (!app::store::is_valid_blob_ref(blob.str())) return fail("invalid blob reference `{}`", blob.str());
    auto decoded = project.blobs().load_image(blob);
    if (!decoded) return fail(Error("load image blob {}", blob.str()).caused_by(decoded.error()));
    // Each image has its own allocation, so when `images` grows only the owning pointers move and
    // the addresses already given to the document stay valid.
    images.push_back(std::make_unique<image::DecodedImage>(std::move(*decoded)));
    return images.back().get();
  };

  psd::PsdDocument document;
  document.width = page->width;
  document.height = page->height;
  document.font_names = {"AdobeInvisFont"};
  // Maps a font name to its position in `font_names`. The two grow together, and position 0 is
  // taken from the start, so the first other font gets 1.
  std::map<std::string, std::uint64_t> font_index{{"AdobeInvisFont", 0}};
  const std::optional<std::string> fallback = default_font ? default_font : scene.project.style.default_font;

  for (const auto& entry : page->nodes) {
    const core::Node& node = entry.value;
    if (const auto* image = std::get_if<core::ImageData>(&node.kind)) {
      const image::DecodedImage** slot = image->role == core::ImageRole::source      ? &document.source_image
                                         : image->role == core::ImageRole::inpainted ? &document.inpainted_image
                                         : image->role == core::ImageRole::rendered  ? &document.rendered_image
                                                                                     : nullptr;
      // Roles without a slot are skipped before loading, so an unreadable blob in such a node does
      // not fail the export. Where two nodes share a role, the later one's picture takes the slot.
      if (!slot) continue;
      auto loaded = load(image->blob);
      if (!loaded) return in_page(loaded.error());
      *slot = *loaded;
    } else if (const auto* mask = std::get_if<core::MaskData>(&node.kind)) {
      const image::DecodedImage** slot = mask->role == core::MaskRole::segment         ? &document.segment_mask
                                         : mask->role == core::MaskRole::brush_inpaint ? &document.brush_mask
                                                                                       : nullptr;
      if (!slot) continue;
      auto loaded = load(mask->blob);
      if (!loaded) return in_page(loaded.error());
      *slot = *loaded;
    } else if (const auto* text = std::get_if<core::TextData>(&node.kind)) {
      if (text->sprite) {
        auto loaded = load(*text->sprite);
        if (!loaded) return in_page(loaded.error());
        // Keyed by the blob reference, the same string that goes into `sprite_key` below; that is
        // what ties a layer to its picture.
        document.sprites[std::string(text->sprite->str())] = *loaded;
      }
      const std::vector<std::string> families = candidate_families(*text, fallback);
      log::debug(kPsdExportLogTarget,
                 fmt::format("Resolving font for text node {}: families={}, default={}, override={}", node.id,
                             debug_families(*text), debug_optional(scene.project.style.default_font),
                             debug_optional(default_font)));
      // Stays empty for a node without a translation; otherwise it views the text inside `scene`
      // without copying it.
      std::optional<std::string_view> sample;
      if (text->translation) sample = *text->translation;
      auto resolved = font_book.resolve_postscript_name(families, sample);
      // A font that does not resolve does not fail the export; the layer is given this name
      // instead.
      const std::string font = resolved ? *resolved : std::string("ArialMT");
      // The size is read before the name is appended, so it is the new font's index. With one name
      // listed, "ArialMT" gets 1 and is appended; a second layer in "ArialMT" finds the entry,
      // `added` is false and index 1 is used again.
      auto [it, added] = font_index.try_emplace(font, document.font_names.size());
      if (added) document.font_names.push_back(font);

      psd::PsdTextLayer layer;
      layer.font_index = it->second;
      layer.label = fmt::format("{}", node.id);
      layer.text = text->translation;
      if (text->style) {
        psd::PsdTextStyle style;
        style.font_size = text->style->font_size;
        style.color = text->style->color;
        if (text->style->effect)
          style.effect = psd::PsdTextStyle::Effect{.italic = text->style->effect->italic, .bold = text->style->effect->bold};
        // The enumerator's number is passed on unchanged, so renumbering the alignments in `core`
        // would change what the writer receives.
        if (text->style->text_align) style.text_align = static_cast<std::uint8_t>(*text->style->text_align);
        layer.style = style;
      }
      if (text->sprite) layer.sprite_key = std::string(text->sprite->str());
      if (text->font_prediction) {
        const auto& p = *text->font_prediction;
        layer.prediction = psd::PsdFontPrediction{.font_size_px = p.font_size_px, .angle_deg = p.angle_deg,
                                                  .text_color = {p.text_color[0], p.text_color[1], p.text_color[2]}};
      }
      layer.rotation_deg = text->rotation_deg;
      layer.detected_font_size = text->detected_font_size_px;
      // The sprite's own box counts only when there is a sprite as well; a transform without a
      // sprite is ignored and the node's box is used.
      const core::Transform& box = text->sprite && text->sprite_transform ? *text->sprite_transform : node.transform;
      layer.x = box.x;
      layer.y = box.y;
      layer.box_width = box.width;
      layer.box_height = box.height;
      if (text->source_direction) layer.source_direction = direction_of(*text->source_direction);
      if (text->rendered_direction) layer.rendered_direction = direction_of(*text->rendered_direction);
      // Layers are added in node order, which the stacking order described in the header depends
      // on.
      document.text_layers.push_back(std::move(layer));
    }
  }
  // Can be checked only after the whole pass, since any node may be the one that supplies it. The
  // other picture slots may stay null.
  if (!document.source_image) return in_page(Error("page has no source image"));

  std::vector<std::uint8_t> bytes;
  // Reads through the borrowed pointers, so `images` must still be in scope here.
  auto written = psd::write_psd_document(bytes, document, psd::PsdExportOptions{});
  if (!written) return fail("{}", written.error().message());
  return bytes;
}

}  // namespace velumi::rpc
