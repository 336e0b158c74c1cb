#pragma once
// A folder for checking that the bridge's file calls stay in their scope:
// folders the page may use and folders it may not, joined by symbolic
// links both ways. Used by the file-call tests and the bridge's fuzz
// harness.
//
//   root/own/             the application's own folder
//        sub/  file.txt
//        link_out      -> root/outside        link_in    -> root/chosen
//        up            -> ..                  loop       -> loop
//        dangling_out  -> root/outside/none   dangling_in -> later (not made)
//        page_link     -> root/files/page.png other_link -> root/files/other.png
//   root/chosen/          a folder chosen in a dialog
//        back_out      -> ../outside
//   root/files/page.png   a file chosen in a dialog
//   root/files/other.png  beside it, not chosen
//   root/outside/secret.txt

#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "shell/path_scope.h"

namespace velumi::shell::testing {

class LinkSandbox {
 public:
  explicit LinkSandbox(std::filesystem::path root) : root_(std::move(root)) {
    reset();
    outside_ = outside_state();
  }
  ~LinkSandbox() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  LinkSandbox(const LinkSandbox&) = delete;
  LinkSandbox& operator=(const LinkSandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Back to the layout above, whatever calls changed in it.
  void reset() {
    namespace fs = std::filesystem;
    fs::remove_all(root_);
    for (const char* dir : {"own/sub", "chosen", "files", "outside"}) fs::create_directories(root_ / dir);
    write(root_ / "own/file.txt", "own");
    write(root_ / "files/page.png", "chosen file");
    write(root_ / "files/other.png", "not chosen");
    write(root_ / "outside/secret.txt", "outside");
    fs::create_directory_symlink(root_ / "outside", root_ / "own/link_out");
    fs::create_directory_symlink(root_ / "chosen", root_ / "own/link_in");
    fs::create_directory_symlink("..", root_ / "own/up");
    fs::create_symlink("loop", root_ / "own/loop");
    fs::create_symlink(root_ / "outside/none", root_ / "own/dangling_out");
    fs::create_symlink("later", root_ / "own/dangling_in");
    fs::create_symlink(root_ / "files/page.png", root_ / "own/page_link");
    fs::create_symlink(root_ / "files/other.png", root_ / "own/other_link");
    fs::create_directory_symlink("../outside", root_ / "chosen/back_out");
  }

  PathScope scope() const {
    PathScope scope({root_ / "own"});
    scope.grant_folder(root_ / "chosen");
    scope.grant_file(root_ / "files/page.png");
    return scope;
  }

  // Whether the existing `path`, resolved by the C library rather than by
  // the scope, lies in the scope: what a call that succeeded touched.
  bool resolves_inside(const std::string& path) const {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) return false;
    const std::string text = real;
    for (const char* folder : {"/own", "/chosen"}) {
      const std::string base = root_.string() + folder;
      if (text == base || text.starts_with(base + "/")) return true;
    }
    return text == (root_ / "files/page.png").string();
  }

  // Whether everything outside the scope is as `reset` left it: no entry
  // made, removed or changed (links not followed; the chosen file's bytes
  // are the page's to change).
  bool outside_untouched() const { return outside_state() == outside_; }

 private:
  static void write(const std::filesystem::path& path, const char* text) { std::ofstream(path) << text; }

  // Every entry outside the scope with what it holds: a file's bytes, a
  // link's target.
  std::map<std::string, std::string> outside_state() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> state;
    fs::recursive_directory_iterator it(root_), end;
    for (; it != end; ++it) {
      const fs::path relative = it->path().lexically_relative(root_);
      const std::string name = relative.string();
      if (name == "own" || name == "chosen") {
        it.disable_recursion_pending();
        continue;
      }
      std::string held;
      if (it->is_symlink()) {
        held = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file() && name != "files/page.png") {
        std::ifstream in(it->path(), std::ios::binary);
        held.assign(std::istreambuf_iterator<char>(in), {});
      }
      state[name] = held;
    }
    return state;
  }

  std::filesystem::path root_;
  std::map<std::string, std::string> outside_;
};

}  // namespace velumi::shell::testing
