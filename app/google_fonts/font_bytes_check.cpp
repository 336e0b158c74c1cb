/*
 * Tests bytes by opening them as a face in a FreeType library made for this one call, so calls
 * share no state.
 */
#include "app/google_fonts/font_bytes_check.h"

#include <ft2build.h>
#include FT_FREETYPE_H

namespace velumi::app {

Result<void> check_font_bytes(std::span<const std::byte> bytes) {
  if (bytes.empty()) return fail("the file is empty");
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return fail("failed to start FreeType");
  FT_Face face = nullptr;
  const FT_Error error = FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                            static_cast<FT_Long>(bytes.size()), 0, &face);
  // The face reads from the caller's bytes without copying them, so it is closed here, before the
  // call returns, and ahead of the library that owns it.
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(library);
  if (error == 0) return {};
  const char* text = FT_Error_String(error);
  return fail("the bytes are not a font face: {}", text ? text : fmt::format("FreeType error {}", error));
}

}  // namespace velumi::app
