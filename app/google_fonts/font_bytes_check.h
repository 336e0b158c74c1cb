#pragma once
// Whether downloaded bytes are a font: the font cache keeps only files that
// FreeType opens as a face, so a server's error page or a truncated file is
// never stored and served as a font.

#include <cstddef>
#include <span>

#include "base/error/error.h"

namespace velumi::app {

// Fails with FreeType's reason when no face opens from `bytes`.
Result<void> check_font_bytes(std::span<const std::byte> bytes);

}  // namespace velumi::app
