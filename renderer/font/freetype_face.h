#pragma once
// A FreeType face of its own over a `Font`'s shared bytes, with a FreeType
// library of its own: FreeType objects must not serve two threads at once,
// so each user (a coverage build, a rasteriser on a worker thread) opens one
// and drops it when done.

#include <ft2build.h>
#include FT_FREETYPE_H

#include "base/error/error.h"
#include "renderer/font/font.h"

namespace velumi::renderer {

class FreeTypeFace {
 public:
  // Errors read "failed to open font face `{postscript name}`: …".
  static Result<FreeTypeFace> open(const Font& font);

  FreeTypeFace(FreeTypeFace&& other) noexcept;
  FreeTypeFace& operator=(FreeTypeFace&& other) noexcept;
  ~FreeTypeFace();

  FT_Face get() const { return face_; }
  FT_Face operator->() const { return face_; }

 private:
  FreeTypeFace() = default;
  void reset();

  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  SharedFontBytes data_;  // FreeType reads the bytes in place
};

}  // namespace velumi::renderer
