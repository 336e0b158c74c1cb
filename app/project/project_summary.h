#pragma once
// How a project is shown to clients: its identifier (the directory name
// without ".vlmproj"), display name, path (for information only) and the
// directory's modification time, for a "recent projects" view.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velumi::app {

struct ProjectSummary {
  std::string id;
  std::string name;
  std::string path;
  std::uint64_t updated_at_ms = 0;

  bool operator==(const ProjectSummary&) const = default;
};

// The identifier of the directory `dir` names: its last component without
// the suffix ".vlmproj" (exact case), or nothing without that suffix.
std::optional<std::string> project_id_from_dir(const std::filesystem::path& dir);

// The modification time of `path` (not following a link) in whole
// milliseconds since the Unix epoch; 0 when unreadable or before the epoch.
std::uint64_t modified_at_ms(const std::filesystem::path& path);

}  // namespace velumi::app
