#pragma once
// The API's component descriptions of the Google Fonts catalogue records and
// of the font list's entries (OpenAPI 3.1); no member is nullable except a
// face's category.

#include "base/json/schema.h"
#include "core/font/font_face_info.h"
#include "core/font/font_source.h"
#include "core/font/google_font_catalog.h"

VELUMI_DESCRIBED(velumi::core::GoogleFontCatalog, "GoogleFontCatalog");
VELUMI_DESCRIBED(velumi::core::GoogleFontEntry, "GoogleFontEntry");
VELUMI_DESCRIBED(velumi::core::GoogleFontVariant, "GoogleFontVariant");
VELUMI_DESCRIBED(velumi::core::FontSource, "FontSource");
VELUMI_DESCRIBED(velumi::core::FontFaceInfo, "FontFaceInfo");
