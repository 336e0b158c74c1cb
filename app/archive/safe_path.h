#pragma once
// Turning the name of an archive entry into a path that stays inside the
// directory it is unpacked to. Archives come from anywhere, so Windows
// forms are parsed here explicitly, whatever the platform: "\" separates
// like "/", and drive ("C:") and network share ("\\server\share", "\\?\…")
// prefixes are recognised.

#include <optional>
#include <string>
#include <string_view>

namespace velumi::app::archive {

// The components of the safe relative path joined with "/" (empty for the
// destination itself), or nothing when the name may not be unpacked:
//  - a NUL character anywhere;
//  - ".." with nothing left to take back;
//  - a drive, share prefix or root after a component has been kept;
//  - a first kept component that reads as a drive ("/a:b", "x/../a:b").
// What it keeps reads as itself again.
// "." and empty components are dropped; a leading prefix or root is dropped.
std::optional<std::string> safe_relative_path(std::string_view name);

}  // namespace velumi::app::archive
