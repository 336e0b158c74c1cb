#pragma once
// The Linux families that stand in for the Windows and macOS families the
// renderer names ("Microsoft YaHei" for CJK text, "Segoe UI" for Arabic and
// Hebrew, "Leelawadee UI" for Thai, the comic defaults): a family that finds
// no installed face is looked up again under its alias, so CJK, right-to-left
// and Thai text still gets a face that has its characters.

#include <optional>
#include <string_view>

namespace velumi::renderer {

// The alias of a lower-cased family (or PostScript) name, if it has one.
std::optional<std::string_view> family_alias(std::string_view lowered_name);

}  // namespace velumi::renderer
