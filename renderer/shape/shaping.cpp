/*
 * Turns text into glyphs placed in pixels. `shape_script_runs` finds a run of one script, gives
 * each of its characters a font, cuts the stretches of one font into bounded chunks and passes
 * each chunk to `shape`. That function builds a HarfBuzz font and buffer for the one call and
 * scales what comes back. Clusters are relative to the chunk at first and are then moved to
 * offsets in the whole text. Glyphs hold pointers to the caller's fonts, so the fonts must outlive
 * the runs.
 */
#include "renderer/shape/shaping.h"

#include <hb.h>

#include <fmt/format.h>

#include "base/log/span.h"
#include "base/text/utf8.h"
#include "renderer/script/unicode_script.h"
#include "renderer/shape/shaping_chunks.h"

namespace velumi::renderer {
namespace {

constexpr std::string_view kShapeLogTarget = "velumi_renderer::shape";

// The most bytes one call hands HarfBuzz: `kMaxShapingRunChars` characters
// of four bytes. Longer texts come here only by a direct call.
constexpr std::size_t kMaxShapingRunBytes = kMaxShapingRunChars * 4;

// Such characters, for instance spaces and most punctuation, never end a script run.
bool is_neutral(UScriptCode script) { return script == USCRIPT_COMMON || script == USCRIPT_INHERITED; }

hb_direction_t hb_direction(ShapeDirection direction) {
  switch (direction) {
    case ShapeDirection::right_to_left: return HB_DIRECTION_RTL;
    case ShapeDirection::top_to_bottom: return HB_DIRECTION_TTB;
    case ShapeDirection::left_to_right: break;
  }
  return HB_DIRECTION_LTR;
}

// A name for error messages: the first of PostScript name, first family name and face id that is
// there.
std::string font_label(const Font& font) {
  const FaceRecord& face = font.face();
  if (!face.post_script_name.empty()) return face.post_script_name;
  if (!face.families.empty()) return face.families.front().name;
  return debug_text(face.id);
}

// The fonts chosen for the characters of one script run, as stretches of one font.
struct FontStretch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t font = 0;
};

// Returns an index into `fonts`, which must not be empty; 0 is the primary font, and a
// `previous_fallback` of 0 means none is remembered. Say font 0 covers the space, font 1 covers
// "x", and font 2 covers "x" and "y". Then "yx x" gives 2, 2, 0, 1: "x" stays with font 2 after
// "y", but the space clears the memory and the search starts again at 1. A character that no font
// covers falls to the primary font.
std::size_t choose_font(char32_t c, std::span<const Font* const> fonts, std::size_t& previous_fallback) {
  if (fonts[0]->covers(c)) {
    previous_fallback = 0;
    return 0;
  }
  if (previous_fallback != 0 && fonts[previous_fallback]->covers(c)) return previous_fallback;
  for (std::size_t i = 1; i < fonts.size(); ++i) {
    if (fonts[i]->covers(c)) {
      previous_fallback = i;
      return i;
    }
  }
  previous_fallback = 0;
  return 0;
}

}  // namespace

std::optional<Tag4> shaping_script_tag(int script) {
  switch (script) {
    case USCRIPT_ARABIC: return tag4("Arab");
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    // Han and kana share a tag but are still shaped apart, because runs are cut by script code and
    // not by tag.
    case USCRIPT_KATAKANA: return tag4("Hani");
    case USCRIPT_HEBREW: return tag4("Hebr");
    case USCRIPT_SYRIAC: return tag4("Syrc");
    case USCRIPT_THAANA: return tag4("Thaa");
    case USCRIPT_THAI: return tag4("Thai");
    case USCRIPT_NKO: return tag4("Nkoo");
    case USCRIPT_ADLAM: return tag4("Adlm");
    default: return std::nullopt;
  }
}

Result<ShapedRun> shape(std::string_view text, const Font& font, const ShapingOptions& options) {
  const log::Span span(log::Level::debug, kShapeLogTarget, "shape");
  if (text.size() > kMaxShapingRunBytes)
    return fail("text of {} bytes is too long to shape in one chunk (at most {})", text.size(), kMaxShapingRunBytes);
  hb_face_t* face = font.shaping_face();
  // Asks only for the number of tables. A face with none is HarfBuzz's sign that the font data
  // could not be used, and shaping with it would give no useful glyphs.
  unsigned int table_count = hb_face_get_table_tags(face, 0, nullptr, nullptr);
  if (table_count == 0) return fail("failed to create the shaping engine's font reference for `{}`", font_label(font));
  const std::uint16_t units_per_em = VELUMI_TRY_VALUE(font.units_per_em());

  // The error returns all come before this point, so the two HarfBuzz objects need releasing only
  // at the end. An early return added below would have to destroy both. The new font's scale
  // defaults to the face's units per em, which is why positions come back in font units.
  hb_font_t* hb = hb_font_create(face);
  // Tells HarfBuzz the size for size-dependent font features; it does not scale the positions.
  hb_font_set_ptem(hb, options.font_size);
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  // The guess comes first and the options then overrule it: the direction in every case, the
  // script only when one is given. The guessed language stays.
  hb_buffer_guess_segment_properties(buffer);
  hb_buffer_set_direction(buffer, hb_direction(options.direction));
  if (options.script) hb_buffer_set_script(buffer, hb_script_from_string(options.script->data(), 4));

  std::vector<hb_feature_t> features;
  features.reserve(options.features.size());
  for (const FontFeature& f : options.features)
    features.push_back({HB_TAG(f.tag[0], f.tag[1], f.tag[2], f.tag[3]), f.value, f.start, f.end});
  hb_shape(hb, buffer, features.data(), static_cast<unsigned int>(features.size()));

  unsigned int count = 0;
  const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
  // Font units to pixels: at size 16 with 1000 units per em, an advance of 500 becomes 8.
  const float scale = options.font_size / static_cast<float>(units_per_em);
  ShapedRun run;
  run.script = options.script;
  run.glyphs.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    // After shaping, `codepoint` holds a glyph index and no longer a character.
    ShapedGlyph glyph{.font = &font,
                      .glyph_id = infos[i].codepoint,
                      .cluster = infos[i].cluster,
                      .x_advance = static_cast<float>(positions[i].x_advance) * scale,
                      .y_advance = static_cast<float>(positions[i].y_advance) * scale,
                      .x_offset = static_cast<float>(positions[i].x_offset) * scale,
                      .y_offset = static_cast<float>(positions[i].y_offset) * scale};
    run.advance_x += glyph.x_advance;
    run.advance_y += glyph.y_advance;
    run.glyphs.push_back(glyph);
  }
  // `infos` and `positions` point into the buffer, so it can go only after the loop has copied
  // them.
  hb_buffer_destroy(buffer);
  hb_font_destroy(hb);
  return run;
}

Result<std::vector<ShapedRun>> shape_script_runs(std::string_view text, std::span<const Font* const> fonts,
                                                 const ShapingOptions& options) {
  const log::Span span(log::Level::debug, kShapeLogTarget, "shape_script_runs");
  std::vector<ShapedRun> runs;
  if (text.empty() || fonts.empty()) return runs;

  std::vector<FontStretch> stretches;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One script run: neutral characters join the run they sit in, and a
    // run that began with them takes the script of its first letter.
    const std::size_t run_begin = pos;
    // In "(abc אב" the bracket starts a neutral run, "a" makes it Latin, the space joins it, and
    // the first Hebrew letter ends it at byte 5.
    UScriptCode run_script = unicode_script(next_code_point(text, pos));
    while (pos < text.size()) {
      std::size_t next = pos;
      const UScriptCode script = unicode_script(next_code_point(text, next));
      if (!is_neutral(script) && script != run_script) {
        if (!is_neutral(run_script)) break;
        run_script = script;
      }
      // Moves on only once the character is accepted, so the one that ends a run is read again as
      // the start of the next.
      pos = next;
    }
    const std::size_t run_end = pos;

    // A font per character, in stretches of one font.
    stretches.clear();
    // Reset for each script run, so a fallback chosen for one script does not carry over to the
    // next.
    std::size_t previous_fallback = 0;
    for (std::size_t at = run_begin; at < run_end;) {
      const std::size_t char_begin = at;
      const std::size_t font = choose_font(next_code_point(text, at), fonts, previous_fallback);
      if (!stretches.empty() && stretches.back().font == font)
        stretches.back().end = at;
      else
        stretches.push_back({char_begin, at, font});
    }

    ShapingOptions run_options = options;
    run_options.script = shaping_script_tag(run_script);
    for (const FontStretch& stretch : stretches) {
      const ShapingChunks chunks = shaping_chunks(text, stretch.begin, stretch.end);
      if (chunks.dropped_chars > 0)
        log::warn(kShapeLogTarget,
                  fmt::format("dropped {} characters of clusters longer than {} characters", chunks.dropped_chars,
                              kMaxClusterChars),
                  {{"offset", stretch.begin}});
      for (const ShapingChunk& chunk : chunks.chunks) {
        ShapedRun run = VELUMI_TRY_VALUE(
            shape(text.substr(chunk.begin, chunk.end - chunk.begin), *fonts[stretch.font], run_options));
        // `shape` saw only the chunk, so its offsets start at 0: cluster 3 of a chunk that begins
        // at 100 becomes 103.
        for (ShapedGlyph& glyph : run.glyphs) glyph.cluster += static_cast<std::uint32_t>(chunk.begin);
        runs.push_back(std::move(run));
      }
    }
  }
  return runs;
}

}  // namespace velumi::renderer
