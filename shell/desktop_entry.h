#pragma once
// The desktop entry that opens project files with this executable (the
// freedesktop Desktop Entry format), written with the executable's path as
// its Exec key's one quoted argument.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::shell {

inline constexpr std::string_view kProjectMimeType = "application/x-velumi-project";

// The entry's text. Fails for an executable path that is not UTF-8 or holds
// a control character other than line feed, tab and carriage return (those
// are escaped), as a desktop entry's string cannot hold one.
Result<std::string> desktop_entry(const std::filesystem::path& exe);

}  // namespace velumi::shell
