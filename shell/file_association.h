#pragma once
// The project archive type ".vlm" registered for the current user, the
// freedesktop way: a shared-mime-info type (a zip-based document, not an
// image) and a desktop entry that opens such files with this executable,
// both showing Velumi's icon, installed into the user's icon theme. The
// files are rewritten at every start, so a moved executable is found
// again, and the MIME and desktop databases refreshed, so the type works
// without logging out. The user's own choice of handler (mimeapps.list) is
// never touched.

#include <filesystem>
#include <string>

#include "base/error/error.h"
#include "shell/desktop_entry.h"

namespace velumi::shell {

// $XDG_DATA_HOME, else ~/.local/share; empty when neither is known.
std::filesystem::path xdg_data_home();

// The MIME type file's contents (the desktop entry's: desktop_entry.h).
std::string project_mime_xml();

// Writes "icons/hicolor/scalable/apps/velumi.svg",
// "mime/packages/velumi.xml" and "applications/velumi.desktop" below
// `data_home` (the first error is returned; nothing is written when the
// desktop entry cannot name `exe`), then runs
// `update-mime-database` and `update-desktop-database` on their folders
// when the system has them, ignoring their failures.
Result<void> register_file_association(const std::filesystem::path& data_home, const std::filesystem::path& exe);

// At start: registers for the running executable; a failure is logged and
// start-up goes on.
void register_file_association();

}  // namespace velumi::shell
