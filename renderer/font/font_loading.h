#pragma once
// Loading faces of the font database into `Font`s. Every load goes through
// the database's face cache, so a face is loaded once and later loads share
// its data and slot; font bytes added at run time are known by their BLAKE3
// digest, so the same bytes are never added twice. The caller holds the
// database's lock.

#include <string_view>

#include "base/error/error.h"
#include "renderer/font/font.h"
#include "renderer/font/font_database.h"

namespace velumi::renderer {

// The font of face `id`. Errors: "missing font face for id FaceId(n)",
// "failed to load font data for FaceId(n)".
Result<Font> load_face(FontDatabase& database, FaceId id);

// Adds the faces of `bytes` (all faces of a collection) unless the same
// bytes were added before, and loads the first of them. Error: "font data
// contained no valid faces" (the data cache is then unchanged).
Result<Font> load_font_faces(FontDatabase& database, FontBytes bytes);

// The first face in database order whose PostScript name is `name`, byte
// for byte. Error: "no font found for PostScript name: {name}".
Result<Font> load_face_by_postscript_name(FontDatabase& database, std::string_view name);

}  // namespace velumi::renderer
