#pragma once
// Loading the runtime packages' shared libraries into the process, with a
// search of our own in place of the system loader's: a library asked for by
// bare name is the one already loaded under that name, else the file of
// that name in the first runtime library directory that has it (the
// package directories, in the order they were added), else in the first
// trusted system directory that has it. LD_LIBRARY_PATH, the executable's
// folder and the working directory are never searched, and a system
// directory counts only while it is owned by root and writable by nobody
// else, so a folder any user can create or fill never supplies a library.
//
// Dependencies of a library taken from a runtime library directory are
// found the same way: each needed library that is not loaded yet and lies in
// a runtime library directory is loaded first (the system loader does not
// know those directories), the rest is left to the system loader.
//
//   VELUMI_TRY(add_runtime_dll_directory(package_dir));
//   VELUMI_TRY_VALUE(preload_runtime_library(package_dir / "libggml-base.so")).release();
//   auto llama = VELUMI_TRY_VALUE(load_library_checked("libllama.so"));
//
// Added directories and preloaded libraries stay for the life of the process.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "runtime/library/dynamic_library.h"

namespace velumi::runtime {

// Puts the directory's canonical path at the end of the runtime library
// directories ("failed to canonicalize `{}`": missing, unreadable, or not a
// directory). Adding a directory again succeeds and changes nothing.
Result<void> add_runtime_dll_directory(const std::filesystem::path& directory);

// Loads the library at `path` (canonicalised first: "failed to canonicalize
// `{}`" when it is not there) with its dependencies from the runtime library
// directories; "failed to load `{}`" naming the canonical path over the
// loader's error. The caller owns the handle; `release()` keeps the library.
Result<DynamicLibrary> preload_runtime_library(const std::filesystem::path& path);

// A name holding a "/" is loaded as that path; a bare name is searched as
// described above. "failed to load `{}`" naming what the caller passed.
Result<DynamicLibrary> load_library_checked(std::string_view name);

// The runtime library directories, in the order they were added.
std::vector<std::filesystem::path> runtime_library_directories();

// The system directories searched after the runtime ones, in order
// ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", …).
std::span<const std::filesystem::path> system_library_directories();

// Whether a directory may supply libraries: it exists, is owned by root and
// neither its group nor others may write to it.
bool is_trusted_system_directory(const std::filesystem::path& directory);

// Where a bare library name would be taken from (without loading it): the
// runtime library directories first, then the trusted system directories.
std::optional<std::filesystem::path> find_runtime_library(std::string_view name);

// The libraries an ELF shared object names as needed (DT_NEEDED), in order;
// "`{}` is not an ELF shared object" for anything else.
Result<std::vector<std::string>> needed_libraries(const std::filesystem::path& path);

}  // namespace velumi::runtime
