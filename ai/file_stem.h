#pragma once
// Names of exported files: a project or page name reduced to the characters
// every file system and every Content-Disposition header takes as they are.

#include <string>
#include <string_view>

namespace velumi::ai {

// The ASCII letters, ASCII digits, "-" and "_" of `name`, in order; every
// other character (spaces, dots, slashes, letters of other scripts, letters
// with diacritics) is dropped, not replaced. May be empty: the caller then
// uses a name of its own.
std::string sanitize_file_stem(std::string_view name);

}  // namespace velumi::ai
