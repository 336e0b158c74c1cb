#pragma once
// Reading the Google Fonts catalogue that the program carries into the
// catalogue records (core/font/google_font_catalog.h). Every member of the
// three records is required; each may also be written as an array in
// declaration order.
//
// The carried document (1,321,450 bytes of JSON, 1,820 families, 7,471
// variants) is not in the tree yet: the font service will embed it as plain
// text in the executable (an object file generated from
// "app/fonts/google_fonts_catalog.json" at build time) and pass that text to
// `parse_google_font_catalog` once at start-up. Tests use the small
// hand-made catalogue in ml/tests/data/google_fonts_catalog.json.

#include <string_view>

#include "base/error/error.h"
#include "base/json/read.h"
#include "core/font/google_font_catalog.h"

namespace velumi::ml {

// The whole catalogue, or the reader's error under "failed to parse Google
// Fonts catalog".
Result<core::GoogleFontCatalog> parse_google_font_catalog(std::string_view text);

}  // namespace velumi::ml

template <>
struct velumi::json::Reader<velumi::core::GoogleFontVariant> {
  static velumi::core::GoogleFontVariant read(Source& src);
};
template <>
struct velumi::json::Reader<velumi::core::GoogleFontEntry> {
  static velumi::core::GoogleFontEntry read(Source& src);
};
template <>
struct velumi::json::Reader<velumi::core::GoogleFontCatalog> {
  static velumi::core::GoogleFontCatalog read(Source& src);
};
