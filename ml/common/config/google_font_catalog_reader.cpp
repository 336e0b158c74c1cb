/*
 * Reads a font catalogue from JSON through three nested readers: the catalogue's list calls the
 * entry reader, whose variant list calls the variant reader. Each reader describes its members in
 * a table, and `read_record` calls back with a position in that table. `parse_google_font_catalog`
 * starts the chain and puts its own context on any error that comes out of it.
 */
#include "ml/common/config/google_font_catalog_reader.h"

#include "ml/common/config/json_config.h"
#include "ml/common/config/value_lists.h"

using velumi::core::GoogleFontCatalog;
using velumi::core::GoogleFontEntry;
using velumi::core::GoogleFontVariant;

GoogleFontVariant velumi::json::Reader<GoogleFontVariant>::read(Source& src) {
  // The cases below go by position in this table: "weight" is entry 1 and so case 1. Reordering
  // the entries means reordering the cases, and also changes the order the array form expects.
  static constexpr MemberSpec members[] = {
      {"style", Presence::required}, {"weight", Presence::required}, {"filename", Presence::required}};
  GoogleFontVariant out;
  read_record(src, {"GoogleFontVariant", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.style = read_string(src); break;
      case 1: out.weight = velumi::ml::read_config_u16(src); break;
      case 2: out.filename = read_string(src); break;
    }
  });
  return out;
}

GoogleFontEntry velumi::json::Reader<GoogleFontEntry>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"family", Presence::required},
                                           {"category", Presence::required},
                                           {"subsets", Presence::required},
                                           {"variants", Presence::required}};
  GoogleFontEntry out;
  read_record(src, {"GoogleFontEntry", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.family = read_string(src); break;
      case 1: out.category = read_string(src); break;
      case 2: out.subsets = velumi::ml::read_string_list(src); break;
      case 3:
        // The elements are appended one by one, so the list has to start empty.
        out.variants.clear();
        read_list(src, [&](std::size_t) { out.variants.push_back(Reader<GoogleFontVariant>::read(src)); });
        break;
    }
  });
  return out;
}

GoogleFontCatalog velumi::json::Reader<GoogleFontCatalog>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"fonts", Presence::required}};
  GoogleFontCatalog out;
  // With a single member the index can only be 0 and is ignored; a second member would need a
  // switch as in the other readers.
  read_record(src, {"GoogleFontCatalog", members}, [&](std::size_t) {
    out.fonts.clear();
    read_list(src, [&](std::size_t) { out.fonts.push_back(Reader<GoogleFontEntry>::read(src)); });
  });
  return out;
}

namespace velumi::ml {

Result<core::GoogleFontCatalog> parse_google_font_catalog(std::string_view text) {
  // A parsed catalogue passes through unchanged; the context is added only to an error.
  return with_context(parse_json_config<core::GoogleFontCatalog>(text), "failed to parse Google Fonts catalog");
}

}  // namespace velumi::ml
