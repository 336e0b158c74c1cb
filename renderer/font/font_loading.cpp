/*
 * All three entry points end in load_face, which asks the face cache before it fetches the bytes
 * and builds a Font. Added bytes are first looked up by digest, which leads known bytes straight
 * to the id of their first face.
 */
#include "renderer/font/font_loading.h"

namespace velumi::renderer {

Result<Font> load_face(FontDatabase& database, FaceId id) {
  auto& cache = database.face_cache();
  if (auto cached = cache.find(id); cached != cache.end()) return cached->second;
  const FaceRecord* record = database.face(id);
  if (!record) return fail("missing font face for id {}", debug_text(id));
  auto data = database.face_data(id);
  if (!data) return fail(Error("failed to load font data for {}", debug_text(id)).caused_by(data.error()));
  Font font(*record, std::move(*data));
  // Failures return before this line and are not cached, so a file that could not be read is tried
  // again on the next call.
  cache.emplace(id, font);
  return font;
}

Result<Font> load_font_faces(FontDatabase& database, FontBytes bytes) {
  // Taken first, because the bytes are moved away below.
  const Blake3Digest digest = blake3(std::span<const std::byte>(bytes));
  if (auto known = database.data_cache().find(digest); known != database.data_cache().end())
    return load_face(database, known->second);
  auto ids = database.add_font_data(std::make_shared<const FontBytes>(std::move(bytes)));
  if (ids.empty()) return fail("font data contained no valid faces");
  database.data_cache().emplace(digest, ids.front());
  return load_face(database, ids.front());
}

Result<Font> load_face_by_postscript_name(FontDatabase& database, std::string_view name) {
  for (const FaceRecord& record : database.face_records()) {
    if (record.post_script_name == name) return load_face(database, record.id);
  }
  return fail("no font found for PostScript name: {}", name);
}

}  // namespace velumi::renderer
