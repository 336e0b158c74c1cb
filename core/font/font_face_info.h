#pragma once
// One entry of the font list: an installed face (its family and PostScript
// name) or a variant of the Google Fonts catalogue (its family and variant
// spec "Family:700i", its category, whether its file is downloaded).

#include <optional>
#include <string>

#include "core/font/font_source.h"

namespace velumi::core {

struct FontFaceInfo {
  std::string family_name;
  std::string post_script_name;
  FontSource source = FontSource::system;
  std::optional<std::string> category;
  bool cached = false;
  bool operator==(const FontFaceInfo&) const = default;
};

}  // namespace velumi::core
