#pragma once
// The manga recogniser's output conventions, applied to every decoded text:
// no white space, "…" and "・" as full-width dots, printable ASCII as its
// full-width form.

#include <string>
#include <string_view>

namespace velumi::ml::manga_ocr {

// In this order: every White_Space character removed; U+2026 → "...";
// U+30FB → "."; U+0021 … U+007E → U+FF01 … U+FF5E. So "…" becomes "．．．"
// and "A1!" becomes "Ａ１！". `text` must be valid UTF-8.
std::string post_process(std::string_view text);

}  // namespace velumi::ml::manga_ocr
