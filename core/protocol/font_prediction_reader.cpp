/*
 * Reads font predictions from JSON through one pattern: a member table goes to `read_record`,
 * whose callback gets a position in that table and reads the value from the same source into the
 * matching field. `FontPrediction` reads its two lists through the other two readers. Table order
 * and branch numbers must therefore change together.
 */
#include "core/protocol/enum_readers.h"
#include "core/protocol/text_readers.h"

namespace velumi::json {

using namespace velumi::core;
using namespace velumi::core::protocol;

TopFont Reader<TopFont>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"index", Presence::required}, {"score", Presence::required}};
  TopFont out;
  read_record(src, {"TopFont", members}, [&](std::size_t m) {
    if (m == 0)
      out.index = read_usize(src);
    else
      out.score = read_f32(src);
  });
  return out;
}

NamedFontPrediction Reader<NamedFontPrediction>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"index", Presence::required},
                                           {"name", Presence::required},
                                           {"language", Presence::optional},
                                           {"probability", Presence::required},
                                           {"serif", Presence::required}};
  NamedFontPrediction out;
  read_record(src, {"NamedFontPrediction", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.index = read_usize(src); break;
      case 1: out.name = read_string(src); break;
      // The only member of these records that is not required, so its string reader is wrapped in
      // `read_optional`.
      case 2: out.language = read_optional(src, [&] { return read_string(src); }); break;
      case 3: out.probability = read_f32(src); break;
      case 4: out.serif = read_bool(src); break;
    }
  });
  return out;
}

FontPrediction Reader<FontPrediction>::read(Source& src) {
  // Inserting a name shifts all later positions: with one added after "direction", "textColor"
  // would move from 3 to 4 and land in `stroke_color` unless the cases are renumbered.
  static constexpr MemberSpec members[] = {
      {"topFonts", Presence::required},   {"namedFonts", Presence::required}, {"direction", Presence::required},
      {"textColor", Presence::required},  {"strokeColor", Presence::required}, {"fontSizePx", Presence::required},
      {"strokeWidthPx", Presence::required}, {"lineHeight", Presence::required}, {"angleDeg", Presence::required}};
  FontPrediction out;
  read_record(src, {"FontPrediction", members}, [&](std::size_t m) {
    switch (m) {
      case 0:
        // Entries are appended in the order they are read. This relies on the member being
        // delivered once per record, since a second delivery would join the lists rather than
        // replace the first.
        read_list(src, [&](std::size_t) { out.top_fonts.push_back(Reader<TopFont>::read(src)); });
        break;
      case 1:
        read_list(src, [&](std::size_t) { out.named_fonts.push_back(Reader<NamedFontPrediction>::read(src)); });
        break;
      case 2: out.direction = read_text_direction(src); break;
      case 3: out.text_color = read_rgb(src); break;
      case 4: out.stroke_color = read_rgb(src); break;
      case 5: out.font_size_px = read_f32(src); break;
      case 6: out.stroke_width_px = read_f32(src); break;
      case 7: out.line_height = read_f32(src); break;
      case 8: out.angle_deg = read_f32(src); break;
    }
  });
  return out;
}

}  // namespace velumi::json
