#pragma once
// Velumi's icon: one SVG (shell/assets/velumi.svg), carried in the
// executable. The desktop entry and the project file type name it "velumi"
// in the user's icon theme; the window shows it at 32 × 32.

#include <string_view>

namespace velumi::shell {

inline constexpr std::string_view kIconName = "velumi";

std::string_view app_icon_svg();

}  // namespace velumi::shell
