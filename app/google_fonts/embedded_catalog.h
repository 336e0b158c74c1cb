#pragma once
// The Google Fonts catalogue the executable carries: the text of
// "app/fonts/google_fonts_catalog.json" (made by
// app/fonts/generate_google_fonts_catalog.py), linked in as it is.

#include <string_view>

namespace velumi::app {

std::string_view embedded_google_fonts_catalog();

}  // namespace velumi::app
