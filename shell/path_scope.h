#pragma once
// The files the window's page may touch through the shell bridge: the
// folders and files the user chose in a dialog or dropped on the window,
// and the application's own folders.
//
// A path is judged as the file system will resolve it when it is used, not
// by its text: every symbolic link on the way is followed, and a ".." after
// a component that does not exist yet is refused, because creating that
// component (a folder made on the way, say) decides where the ".." leads.
// The caller then works on the resolved path, which names no link that
// could lead elsewhere between the check and the use.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velumi::shell {

// The longest path the page may name, as the kernel's own limit.
inline constexpr std::size_t kMaxPathBytes = 4096;

// `path` walked as the kernel walks it: from the root, each existing
// component looked at, a symbolic link replaced by its target (relative
// targets from the link's folder), ".." taken to the real parent of what
// was reached. The result names no link and no "." or ".."; its tail may
// be components that do not exist yet. None for a relative or empty path,
// one longer than `kMaxPathBytes` or holding a NUL, a ".." after a missing
// component, a component below something that is not a folder, more than
// 40 links, or a component that cannot be looked at.
std::optional<std::filesystem::path> resolve_as_walked(std::string_view path);

class PathScope {
 public:
  explicit PathScope(const std::vector<std::filesystem::path>& own_folders);

  // A folder chosen in a dialog: everything under it.
  void grant_folder(const std::filesystem::path& folder);
  // A file chosen in a dialog: that path only.
  void grant_file(const std::filesystem::path& file);

  // The path as the file system resolves it (`resolve_as_walked`), when
  // that lies in the scope.
  std::optional<std::filesystem::path> admit(std::string_view path) const;
  bool allows(std::string_view path) const { return admit(path).has_value(); }

 private:
  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> files_;
};

}  // namespace velumi::shell
