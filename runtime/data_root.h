#pragma once
// Where Velumi keeps everything it writes: "config.toml", projects, fonts,
// and (by default) the runtime packages and the model cache.

#include <filesystem>

namespace velumi::runtime {

// The data root, decided afresh on every call (nothing is cached):
//  1. `VELUMI_DATA_ROOT` when set and not empty, exactly as given;
//  2. the executable's folder when it holds a regular file "config.toml"
//     (a portable installation);
//  3. "Velumi" under the XDG data home: `XDG_DATA_HOME` when it is an
//     absolute path, else "~/.local/share" (HOME, else the password
//     database), else the temporary directory; the result is absolute.
// The folder is not created here. Never fails.
std::filesystem::path resolve_data_root();

}  // namespace velumi::runtime
