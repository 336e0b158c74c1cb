/*
 * Turns one text into positioned lines of glyphs at one font size. The text is cut at break
 * opportunities and bidi level changes, each part is shaped once, line starts are chosen from the
 * summed widths, and the runs of each line are then put in visual order. Byte offsets into the
 * mark-merged text tie the steps together: segments, bidi levels and glyph clusters all count in
 * them. Placement gives the lines pen positions, the ink box shifts them and sizes the layout, and
 * alignment comes last because it needs that size.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include <unicode/ubidi.h>
#include <unicode/utf8.h>

#include "base/log/span.h"
#include "renderer/font/freetype_face.h"

#include FT_OUTLINE_H
#include "renderer/layout/text_layout.h"
#include "renderer/segment/line_segmenter.h"

namespace velumi::renderer {
namespace {

// Stands for "no limit" in line breaking and seeds the minimum and maximum of the ink box.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Keeps the bidi level beside the shaped run, so that reorder_runs can move whole runs without
// looking at their glyphs.
struct LevelRun {
  ShapedRun run;
  std::uint8_t level = 0;
};

// The text between two neighbouring breaks, already shaped. Line breaking only adds up these
// widths, so trying another break costs no new shaping.
struct ShapedSegment {
  std::vector<LevelRun> runs;
  // Used only when a line ends after this segment inside its paragraph.
  std::vector<LevelRun> hyphen_runs;
  float hyphen_width = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  // Where the text goes on after the break; a paragraph closed by this segment hands it to the
  // next line as its start.
  std::size_t after = 0;
  // Advance along the line, so a height in vertical text.
  float width = 0;
  bool mandatory = false;
};

// Relative to the glyph's origin, in pixels at the reader's size, with y up.
struct InkBox {
  float x_min, y_min, x_max, y_max;
};

// FreeType faces of the fonts a call meets, opened once per font per call.
class InkReader {
 public:
  explicit InkReader(float size) : size_(size) {}

  // The glyph's ink box at the size (y up), or nothing for a glyph without ink or an unreadable font.
  std::optional<InkBox> box(const Font& font, std::uint32_t glyph_id) {
    // A font that fails to open leaves its null pointer in the map, so the failure is remembered
    // and the font isn't tried again for each glyph.
    auto [it, inserted] = faces_.try_emplace(&font);
    if (inserted) {
      auto face = FreeTypeFace::open(font);
      if (face) it->second = std::make_unique<FreeTypeFace>(std::move(*face));
    }
    if (!it->second) return std::nullopt;
    FT_Face face = it->second->get();
    // Unscaled loading yields font units, so the face needs no character size; the factor below
    // turns them into pixels.
    if (FT_Load_Glyph(face, glyph_id, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0) return std::nullopt;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face->glyph->outline.n_points == 0) return std::nullopt;
    FT_BBox cbox;
    FT_Outline_Get_CBox(&face->glyph->outline, &cbox);
    // With 1000 units per em and size 20, an x_max of 500 becomes 10. A face that reports 0 units
    // counts as 1000, which avoids a division by zero.
    const float scale = size_ / static_cast<float>(face->units_per_EM ? face->units_per_EM : 1000);
    return InkBox{cbox.xMin * scale, cbox.yMin * scale, cbox.xMax * scale, cbox.yMax * scale};
  }

 private:
  float size_;
  // Keyed by address: the fonts must stay alive and in place as long as the reader.
  std::map<const Font*, std::unique_ptr<FreeTypeFace>> faces_;
};

// Accepts the ASCII and the fullwidth form, as is_question does, so mixed pairs merge too.
bool is_exclamation(char32_t c) { return c == U'!' || c == U'\uFF01'; }
bool is_question(char32_t c) { return c == U'?' || c == U'\uFF1F'; }

// Malformed bytes become U+FFFD instead of ending the loop, so the rest of the text survives.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  std::uint8_t bytes[4];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(bytes, n, 4, static_cast<UChar32>(c), error);
  (void)error;  // every char32_t we write is a valid scalar or U+FFFD
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// CJK punctuation and the fullwidth symbols. The gaps between the ranges leave out fullwidth
// digits (FF10 to FF19) and letters, which keep the position the shaper gave them.
bool centred_punctuation(char32_t c) {
  return c == 0x3001 || c == 0x3002 || c == 0x3030 || (c >= 0x3008 && c <= 0x3011) || (c >= 0x3014 && c <= 0x301F) ||
         c == 0x30FB || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

// Gives 0 past the end and for malformed bytes; 0 lies in none of the centred ranges, so such a
// glyph is left alone.
char32_t char_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return 0;
  std::int32_t i = static_cast<std::int32_t>(offset);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
  return c < 0 ? 0 : static_cast<char32_t>(c);
}

struct Bidi {
  std::vector<std::uint8_t> byte_levels;                           // one per byte of the text
  std::vector<std::tuple<std::size_t, std::size_t, std::uint8_t>> paragraphs;  // byte start, end, level
};

// ICU works on UTF-16, so byte_of leads each unit back to its first byte. For a text of 1-, 2- and
// 4-byte characters it holds 0, 1, 3, 3, 7. If ICU fails to allocate, the levels stay 0 and there
// are no paragraphs, which reads as left to right.
Bidi analyse_bidi(std::string_view text) {
  Bidi out;
  out.byte_levels.assign(text.size(), 0);
  if (text.empty()) return out;
  std::vector<UChar> utf16;
  std::vector<std::size_t> byte_of;  // byte offset of each UTF-16 unit
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    if (c < 0) c = 0xFFFD;
    if (c > 0xFFFF) {
      utf16.push_back(U16_LEAD(c));
      byte_of.push_back(static_cast<std::size_t>(start));
      utf16.push_back(U16_TRAIL(c));
    } else {
      utf16.push_back(static_cast<UChar>(c));
    }
    byte_of.push_back(static_cast<std::size_t>(start));
  }
  // The end sentinel gives the last unit an upper bound and lets a paragraph limit equal to the
  // text's length be looked up.
  byte_of.push_back(text.size());
  UErrorCode status = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_openSized(static_cast<std::int32_t>(utf16.size()), 0, &status);
  if (U_FAILURE(status)) return out;
  // Each paragraph takes its base level from its first strong character, and left to right if it
  // has none.
  ubidi_setPara(bidi, utf16.data(), static_cast<std::int32_t>(utf16.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
  if (U_SUCCESS(status)) {
    const UBiDiLevel* levels = ubidi_getLevels(bidi, &status);
    if (U_SUCCESS(status)) {
      // Both halves of a surrogate pair share a start byte, so the lead covers an empty range and
      // the trail fills in all four bytes.
      for (std::size_t u = 0; u < utf16.size(); ++u)
        for (std::size_t b = byte_of[u]; b < byte_of[u + 1]; ++b) out.byte_levels[b] = levels[u];
    }
    const std::int32_t count = ubidi_countParagraphs(bidi);
    for (std::int32_t p = 0; p < count; ++p) {
      std::int32_t start = 0, limit = 0;
      UBiDiLevel level = 0;
      UErrorCode paragraph_status = U_ZERO_ERROR;
      ubidi_getParagraphByIndex(bidi, p, &start, &limit, &level, &paragraph_status);
      if (U_SUCCESS(paragraph_status)) out.paragraphs.emplace_back(byte_of[start], byte_of[limit], level);
    }
  }
  ubidi_close(bidi);
  return out;
}

// The sign is dropped because y advances point up: a column running down the page has negative
// ones.
float main_advance(const ShapedRun& run, bool vertical) {
  return vertical ? std::fabs(run.advance_y) : std::fabs(run.advance_x);
}

// Rule L2: from the highest level down to the lowest odd level, reverse every maximal
// sequence of runs at that level or higher.
void reorder_runs(std::vector<const LevelRun*>& runs) {
  if (runs.empty()) return;
  std::uint8_t highest = 0;
  std::uint8_t lowest_odd = 255;
  for (const LevelRun* run : runs) {
    highest = std::max(highest, run->level);
    if (run->level % 2 == 1) lowest_odd = std::min(lowest_odd, run->level);
  }
  // Without an odd level nothing runs right to left, and the logical order is already the visual
  // one.
  if (lowest_odd == 255) return;
  // Runs A B C D at levels 1 2 2 1 become A C B D at level 2 and D B C A at level 1, so B and C
  // read left to right again inside the reversed line.
  for (int level = highest; level >= lowest_odd; --level) {
    std::size_t i = 0;
    while (i < runs.size()) {
      if (runs[i]->level < level) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < runs.size() && runs[j]->level >= level) ++j;
      std::reverse(runs.begin() + static_cast<std::ptrdiff_t>(i), runs.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
}

}  // namespace

// Works on a copy, so the request itself keeps its language; the font pointers in the copy still
// refer to the same borrowed fonts.
LayoutRequest LayoutRequest::with_hyphenation_language(std::string_view tag) const {
  LayoutRequest out = *this;
  out.hyphenation_language = hyphenation_language_for_tag(tag);
  return out;
}

// Reads left to right and consumes two marks per merge, so "!!!" becomes ‼ followed by a single
// mark. The byte length may change, so offsets into the result don't fit the input.
std::string merge_vertical_marks(std::string_view text) {
  const std::vector<char32_t> chars = decode(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t first = chars[i];
    if ((is_exclamation(first) || is_question(first)) && i + 1 < chars.size()) {
      const char32_t second = chars[i + 1];
      const char32_t third = i + 2 < chars.size() ? chars[i + 2] : 0;
      char32_t merged = 0;
      // The mixed pairs look one mark ahead: in "?!!" the question mark is written alone and the
      // two exclamation marks then merge into ‼.
      if (is_exclamation(first) && is_exclamation(second)) merged = U'\u203C';
      else if (is_question(first) && is_question(second)) merged = U'\u2047';
      else if (is_question(first) && is_exclamation(second) && !is_exclamation(third)) merged = U'\u2048';
      else if (is_exclamation(first) && is_question(second) && !is_question(third)) merged = U'\u2049';
      if (merged != 0) {
        append_utf8(out, merged);
        i += 2;
        continue;
      }
    }
    append_utf8(out, first);
    ++i;
  }
  return out;
}

// Dynamic programming over segment boundaries: cost[k] is the lowest cost of setting the first k
// segments, and from[k] is where the last line of that solution starts. Both vectors need the same
// length.
std::vector<std::size_t> break_paragraph(const std::vector<float>& widths, const std::vector<float>& hyphen_widths,
                                         float limit) {
  const std::size_t n = widths.size();
  if (n == 0) return {};
  if (!(std::isfinite(limit) && limit > 0)) return {0};
  std::vector<double> cost(n + 1, std::numeric_limits<double>::infinity());
  std::vector<std::size_t> from(n + 1, 0);
  cost[0] = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isfinite(cost[j])) continue;
    double sum = 0;
    for (std::size_t k = j + 1; k <= n; ++k) {
      sum += widths[k - 1];
      const double h = k < n ? hyphen_widths[k - 1] : 0.0;
      const double a = sum + h;
      // A line of two or more segments may not pass the limit, its hyphen included. A single
      // segment may, since it can't be divided and would otherwise have no place.
      if (k > j + 1 && a > limit) break;
      // Slack is cubed, which favours even lines: with limit 100, a line of 90 costs 1000. One of
      // 105 costs 125 times 10000, so overflow is taken only when a lone segment forces it.
      const double badness = a <= limit ? std::pow(limit - a, 3) : std::pow(a - limit, 3) * 10000.0;
      double total = cost[j] + badness;
      // Each hyphenated line end costs as much as a slack of about 12.6, so a hyphen must buy
      // noticeably fuller lines.
      if (k < n && h > 0) total += 2000;
      // Strictly less, so ties keep the earlier start. Widths 40, 40, 40 with limit 100 cost
      // 224000 either way, and the result is {0, 1}: one segment, then two.
      if (total < cost[k]) {
        cost[k] = total;
        from[k] = j;
      }
    }
  }
  // No finite total, as with a NaN width, falls back to one line.
  if (!std::isfinite(cost[n])) return {0};
  std::vector<std::size_t> starts;
  // Follows the line starts back from the end, hence the reversal afterwards; from[k] is smaller
  // than k, so the walk ends at 0.
  for (std::size_t k = n; k > 0; k = from[k]) starts.push_back(from[k]);
  std::reverse(starts.begin(), starts.end());
  return starts;
}

// Fails when there is no primary font, when it can't be opened or when shaping fails. Line offsets
// and clusters in the result count bytes of the merged text, which in vertical layouts may differ
// from `original`.
Result<TextLayout> layout_size(const LayoutRequest& request, std::string_view original, float font_size) {
  const log::Span span(log::Level::debug, "velumi_renderer::layout", "layout_size",
                       {{"font_size", static_cast<std::uint64_t>(std::max(font_size, 0.0f))}});
  TextLayout layout;
  layout.font_size = font_size;
  if (!request.font) return fail("failed to create a font reference: no primary font");
  const std::string text = request.vertical ? merge_vertical_marks(original) : std::string(original);

  // Primary font metrics.
  auto primary = FreeTypeFace::open(*request.font);
  if (!primary) return fail(Error("failed to create a font reference").caused_by(primary.error()));
  const FT_Face face = primary->get();
  const float units = static_cast<float>(face->units_per_EM ? face->units_per_EM : 1000);
  const float scale = font_size / units;
  const float ascent = face->ascender * scale;
  const float descent = face->descender * scale;
  // The descender is negative below the baseline. Ascender 880, descender -120 and height 1200 on
  // 1000 units at size 20 give 17.6, -2.4 and a gap of 4, so a natural height of 24.
  const float line_gap = (face->height - face->ascender + face->descender) * scale;
  const float natural = ascent - descent + line_gap;
  const float line_height = natural < font_size ? font_size : natural;  // NaN keeps the natural height

  const Bidi bidi = analyse_bidi(text);
  // The OpenType vertical alternates, switched on over the whole of each shaped part.
  static constexpr FontFeature kVerticalFeatures[] = {{tag4("vert"), 1, 0, UINT32_MAX}, {tag4("vrt2"), 1, 0, UINT32_MAX}};
  std::vector<const Font*> fonts{request.font};
  fonts.insert(fonts.end(), request.fallback_fonts.begin(), request.fallback_fonts.end());

  auto options_for = [&](ShapeDirection direction) {
    ShapingOptions options;
    options.font_size = font_size;
    options.direction = direction;
    if (request.vertical) options.features = kVerticalFeatures;
    return options;
  };
  // Columns are shaped top to bottom whatever their bidi level; the level still decides the order
  // of the runs.
  auto direction_of = [&](std::uint8_t level) {
    if (request.vertical) return ShapeDirection::top_to_bottom;
    return level % 2 ? ShapeDirection::right_to_left : ShapeDirection::left_to_right;
  };

  LineSegmenterConfig config;
  // Hyphens are shaped and measured along x further down, so only horizontal text passes its
  // hyphenation language on.
  if (!request.vertical) config.hyphenation_language = request.hyphenation_language;
  const auto opportunities = line_break_opportunities(config, text);
  const auto breaks = line_segments(config, text, opportunities);

  // Shared by punctuation centring and the final ink box, so both work from the same faces.
  InkReader ink(font_size);
  std::vector<ShapedSegment> segments;
  segments.reserve(breaks.size());
  for (const BreakSegment& piece : breaks) {
    ShapedSegment segment;
    segment.start = piece.start;
    segment.end = piece.end;
    segment.after = piece.after;
    segment.mandatory = piece.mandatory;
    std::size_t cut = piece.start;
    while (cut < piece.end) {
      const std::uint8_t level = bidi.byte_levels[cut];
      // One shaping call has one direction, so a segment is cut wherever the level changes: bytes
      // at levels 0 0 1 1 1 0 make parts of 2, 3 and 1 bytes.
      std::size_t next = cut + 1;
      while (next < piece.end && bidi.byte_levels[next] == level) ++next;
      const std::string_view part(text.data() + cut, next - cut);
      auto runs = shape_script_runs(part, fonts, options_for(direction_of(level)));
      if (!runs) return std::unexpected(runs.error());
      for (ShapedRun& run : *runs) {
        for (ShapedGlyph& glyph : run.glyphs) {
          if (request.vertical && request.center_punctuation && glyph.font &&
              centred_punctuation(char_at(part, glyph.cluster))) {
            // Puts the ink's middle on the pen, which in vertical text runs down the column's
            // centre: ink from 2 to 6 gets offset -4 and lies from -2 to 2. A glyph without ink
            // keeps its offset.
            if (auto box = ink.box(*glyph.font, glyph.glyph_id)) glyph.x_offset = -(box->x_min + box->x_max) / 2;
          }
          // Clusters come back relative to the part: cluster 2 in a part cut at 5 becomes 7. This
          // must follow the punctuation test, which looks the character up inside the part.
          glyph.cluster += static_cast<std::uint32_t>(cut);
        }
        segment.width += main_advance(run, request.vertical);
        segment.runs.push_back({std::move(run), level});
      }
      cut = next;
    }
    if (piece.hyphen && !segment.runs.empty()) {
      // The hyphen takes the level of the run it follows, so reordering keeps the two together.
      const std::uint8_t level = segment.runs.back().level;
      const ShapeDirection direction = level % 2 ? ShapeDirection::right_to_left : ShapeDirection::left_to_right;
      auto runs = shape_script_runs("-", fonts, options_for(direction));
      if (!runs) return std::unexpected(runs.error());
      for (ShapedRun& run : *runs) {
        for (ShapedGlyph& glyph : run.glyphs) glyph.cluster = static_cast<std::uint32_t>(piece.end);
        segment.hyphen_width += std::fabs(run.advance_x);
        segment.hyphen_runs.push_back({std::move(run), level});
      }
    }
    segments.push_back(std::move(segment));
  }

  // Lines are broken along the text's own axis: by height for columns, by width for horizontal
  // lines.
  const float limit_value = request.vertical ? request.max_height.value_or(kInfinity) : request.max_width.value_or(kInfinity);
  const bool limit_usable = std::isfinite(limit_value) && limit_value > 0;

  auto paragraph_direction = [&](std::size_t offset) {
    for (const auto& [start, end, level] : bidi.paragraphs)
      if (offset >= start && offset <= end) return level % 2 ? ShapeDirection::right_to_left : ShapeDirection::left_to_right;
    return ShapeDirection::left_to_right;
  };

  // Byte at which the next line starts. It lives outside the lambda because it runs on from one
  // paragraph to the next.
  std::size_t carried = 0;
  // Breaks segments [first, last) into lines and appends them to the layout. `paragraph_end` is
  // the byte at which the following text starts.
  auto emit_paragraph = [&](std::size_t first, std::size_t last, std::size_t paragraph_end, bool ends_mandatory) {
    const std::size_t n = last - first;
    std::vector<float> widths(n), hyphens(n);
    for (std::size_t i = 0; i < n; ++i) {
      widths[i] = segments[first + i].width;
      hyphens[i] = segments[first + i].hyphen_width;
    }
    std::vector<std::size_t> starts = break_paragraph(widths, hyphens, limit_usable ? limit_value : kInfinity);
    for (std::size_t line = 0; line < starts.size(); ++line) {
      const std::size_t m = starts[line];
      const std::size_t k = line + 1 < starts.size() ? starts[line + 1] : n;
      std::vector<const LevelRun*> runs;
      for (std::size_t s = m; s < k; ++s)
        for (const LevelRun& run : segments[first + s].runs) runs.push_back(&run);
      if (k < n)
        for (const LevelRun& run : segments[first + k - 1].hyphen_runs) runs.push_back(&run);
      const bool last_line = k == n;
      const std::size_t line_start = carried;
      // Moved on before the skip below, so that a dropped line doesn't leave the next one with an
      // old start.
      carried = k < n ? segments[first + k].start : paragraph_end;
      // A line without glyphs is kept only where a mandatory break ends it, so blank lines in the
      // text take up their height.
      if (runs.empty() && !(last_line && ends_mandatory)) continue;
      // Reordering has to wait for the line breaks, because runs change places only within their
      // own line.
      reorder_runs(runs);
      LayoutLine out;
      out.start = line_start;
      out.end = segments[first + k - 1].end;
      out.direction = request.vertical ? ShapeDirection::top_to_bottom : paragraph_direction(line_start);
      float advance_x = 0, advance_y = 0;
      for (const LevelRun* run : runs) {
        out.glyphs.insert(out.glyphs.end(), run->run.glyphs.begin(), run->run.glyphs.end());
        advance_x += run->run.advance_x;
        advance_y += run->run.advance_y;
      }
      out.advance = request.vertical ? std::fabs(advance_y) : advance_x;
      layout.lines.push_back(std::move(out));
    }
  };
  std::size_t first = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!segments[i].mandatory) continue;
    emit_paragraph(first, i + 1, segments[i].after, true);
    first = i + 1;
  }
  // Text after the last mandatory break forms a final paragraph without one.
  if (first < segments.size()) emit_paragraph(first, segments.size(), text.size(), false);

  // Placement.
  const std::size_t count = layout.lines.size();
  for (std::size_t k = 0; k < count; ++k) {
    LayoutLine& line = layout.lines[k];
    if (request.vertical) {
      // Columns run from right to left, and x is the column's centre: three columns of 20 stand at
      // 50, 30 and 10.
      line.x = static_cast<float>(count - 1 - k) * line_height + line_height / 2;
      line.y = ascent;
    } else {
      line.x = 0;
      line.y = ascent + static_cast<float>(k) * line_height;
    }
  }

  // Ink box: the ink starts at (1, 1) with a pixel to spare on every side.
  float min_x = kInfinity, min_y = kInfinity, max_x = -kInfinity, max_y = -kInfinity;
  bool inked = false;
  for (const LayoutLine& line : layout.lines) {
    float pen_x = line.x, pen_y = line.y;
    for (const ShapedGlyph& glyph : line.glyphs) {
      const float origin_x = pen_x + glyph.x_offset;
      const float origin_y = pen_y - glyph.y_offset;
      if (glyph.font) {
        // Blank glyphs move the pen below but don't enlarge the box.
        if (auto box = ink.box(*glyph.font, glyph.glyph_id)) {
          inked = true;
          min_x = std::min(min_x, origin_x + box->x_min);
          max_x = std::max(max_x, origin_x + box->x_max);
          min_y = std::min(min_y, origin_y - box->y_max);
          max_y = std::max(max_y, origin_y - box->y_min);
        }
      }
      pen_x += glyph.x_advance;
      pen_y -= glyph.y_advance;
    }
  }
  // Text without ink keeps its placed lines but reports width and height 0, and skips alignment.
  if (!inked) return layout;
  for (LayoutLine& line : layout.lines) {
    line.x += 1 - min_x;
    line.y += 1 - min_y;
  }
  // Ink from -3 to 37 has just moved to 1 to 41, and the width becomes 42.
  layout.width = max_x - min_x + 2;
  layout.height = max_y - min_y + 2;

  // Alignment.
  const TextAlign align = request.align.value_or(limit_usable ? TextAlign::center : TextAlign::left);
  // Splits the spare height evenly: 60 in a maximum of 100 moves down by 20 and reports 100. A
  // taller layout keeps its place and its height.
  auto centre_vertically = [&] {
    if (request.max_height && std::isfinite(*request.max_height) && *request.max_height > 0) {
      const float shift = (*request.max_height - layout.height) / 2;
      if (shift > 0)
        for (LayoutLine& line : layout.lines) line.y += shift;
      layout.height = std::max(layout.height, *request.max_height);
    }
  };
  if (!request.vertical) {
    if (align == TextAlign::center && limit_usable) {
      for (LayoutLine& line : layout.lines) {
        // Centres the lines within the ink's width, not within the limit; the layout isn't widened
        // here.
        const float shift = (layout.width - line.advance) / 2;
        if (shift > 0) line.x += shift;
      }
      centre_vertically();
    } else {
      if (std::isfinite(limit_value)) layout.width = std::max(layout.width, limit_value);
      // Reached for centred text only without a usable width limit, so just the height is left to
      // centre in.
      if (align == TextAlign::center) centre_vertically();
      if (limit_usable && align == TextAlign::right) {
        for (LayoutLine& line : layout.lines) {
          const float shift = layout.width - line.advance;
          if (shift > 0) line.x += shift;
        }
      }
    }
  } else if (request.max_width && std::isfinite(*request.max_width) && *request.max_width > 0) {
    if (align == TextAlign::left) {
      layout.width = std::max(layout.width, *request.max_width);
    } else if (align == TextAlign::right) {
      const float grown = std::max(layout.width, *request.max_width);
      // A width of 60 with a maximum of 100 moves each column 40 to the right.
      const float growth = grown - layout.width;
      layout.width = grown;
      for (LayoutLine& line : layout.lines) line.x += growth;
    }
  }
  return layout;
}

Result<TextLayout> auto_size(const LayoutRequest& request, std::string_view text) {
  return layout_size(request, text, request.font_size.value_or(1.0f));
}

}  // namespace velumi::renderer
