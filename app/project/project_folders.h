#pragma once
// The managed projects folder: "projects" in the data directory, one
// "{slug}.vlmproj" directory per project. Clients name projects by
// identifier (the directory name without ".vlmproj"), never by path; this
// maps names to slugs, finds fresh directories, resolves identifiers and
// lists the projects newest first.
//
// Resolving agrees with listing: an identifier that the list showed names
// the directory it was listed from, even one made by hand with a name that
// is no slug ("Old Stuff"). Any other identifier is slugged, so that no
// identifier ever leads out of the projects root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/project/project_summary.h"
#include "base/error/error.h"

namespace velumi::app::projects {

inline constexpr int kMaxAllocationAttempts = 1024;
// A slug is cut to this many bytes, so that "{slug}-1023.vlmproj" stays
// within the 255 bytes a file name may have.
inline constexpr std::size_t kMaxSlugBytes = 200;

// "projects" in `data_dir`, created when missing.
Result<std::filesystem::path> projects_root(const std::filesystem::path& data_dir);

// Lower-case ASCII letters and digits, runs of "-", "_" and white space
// turned into one "-", everything else dropped, no hyphen at either end,
// at most `kMaxSlugBytes` long.
std::string slugify(std::string_view text);

// The name of the n-th directory tried for a project called `name`:
// "{slug}.vlmproj" for 0, "{slug}-{n}.vlmproj" after ("untitled" when the
// slug is empty).
std::string candidate_dir_name(std::string_view name, int n);

// The directory that `id` names inside the projects root (not checked to
// exist, unless it is a listed, non-slug directory).
Result<std::filesystem::path> resolve_project_dir(const std::filesystem::path& data_dir, std::string_view id);

// Every project directory, most recently modified first (stable).
Result<std::vector<ProjectSummary>> list_projects(const std::filesystem::path& data_dir);

// Creates and returns a new empty directory "{slug}.vlmproj" or
// "{slug}-{n}.vlmproj" (n up to 1023) for a project named `name`.
Result<std::filesystem::path> allocate_project_dir(const std::filesystem::path& data_dir, std::string_view name);
Result<std::filesystem::path> allocate_import_dir(const std::filesystem::path& data_dir,
                                                  std::optional<std::string_view> name);

}  // namespace velumi::app::projects
