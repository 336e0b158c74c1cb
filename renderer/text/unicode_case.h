#pragma once
// Full Unicode lower-casing (special casing included, no locale), as font
// family names are compared and turned into folder names.

#include <string>
#include <string_view>

namespace velumi::renderer {

std::string to_lower_full(std::string_view text);

}  // namespace velumi::renderer
