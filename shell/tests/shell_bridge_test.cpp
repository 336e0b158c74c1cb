// The shell bridge's two guards: which page may call it, and which files a
// call may touch.

#include "shell/shell_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velumi::shell {
namespace {

namespace fs = std::filesystem;

TEST(ShellBridge, AnswersOnlyTheApplicationsOwnPage) {
  const std::string origin = "http://127.0.0.1:4001";
  struct Case {
    const char* uri;
    bool allowed;
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:4001", true},
           Case{"http://127.0.0.1:4001/", true},
           Case{"http://127.0.0.1:4001/projects?x=1", true},
           Case{"http://127.0.0.1:4001#top", true},
           Case{"http://127.0.0.1:40011/", false},            // another port
           Case{"http://127.0.0.1:4000/", false},
           Case{"http://127.0.0.1:4001.evil.example/", false},  // a host that starts alike
           Case{"http://127.0.0.1:4001@evil.example/", false},  // user info, then another host
           Case{"https://127.0.0.1:4001/", false},             // another scheme
           Case{"http://localhost:4001/", false},
           Case{"https://example.com/", false},
           Case{"file:///home/user/page.html", false},
           Case{"about:blank", false},
           Case{"", false},
       }) {
    EXPECT_EQ(is_app_origin(c.uri, origin), c.allowed) << c.uri;
  }
  EXPECT_FALSE(is_app_origin("http://127.0.0.1:4001/", ""));
}

TEST(ShellBridge, FileAccessStaysInsideChosenAndOwnFolders) {
  fs::path root = fs::temp_directory_path() / ("velumi-scope-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* dir : {"data/models", "chosen/sub", "chosen-sibling", "elsewhere", "files"}) fs::create_directories(root / dir);
  std::ofstream(root / "files/page.png") << "x";
  std::ofstream(root / "files/other.png") << "x";
  std::ofstream(root / "elsewhere/secret.txt") << "x";
  fs::create_directory_symlink(root / "elsewhere", root / "chosen/link-out");

  PathScope scope({root / "data"});
  scope.grant_folder(root / "chosen/");
  scope.grant_file(root / "files/page.png");
  scope.grant_file(root / "files/new-export.psd");  // chosen in a save dialog, not yet written

  const std::string r = root.string();
  struct Case {
    std::string path;
    bool allowed;
  };
  for (const Case& c : {
           Case{r + "/data", true},
           Case{r + "/data/models/x.safetensors", true},
           Case{r + "/chosen", true},
           Case{r + "/chosen/sub/page 01.png", true},
           Case{r + "/chosen/new-folder/deeper", true},  // created under a chosen folder
           Case{r + "/files/page.png", true},
           Case{r + "/files/./page.png", true},
           Case{r + "/files/new-export.psd", true},
           Case{r + "/files/other.png", false},  // beside a chosen file
           Case{r + "/files", false},
           Case{r + "/chosen-sibling/a.png", false},  // a name that starts alike
           Case{r + "/chosen/../elsewhere/secret.txt", false},
           Case{r + "/chosen/sub/../../elsewhere/secret.txt", false},
           Case{r + "/chosen/link-out/secret.txt", false},  // a link leading out
           Case{r + "/elsewhere/secret.txt", false},
           Case{r, false},
           Case{"/etc/passwd", false},
           Case{"chosen/sub/a.png", false},  // relative
           Case{"", false},
           Case{r + "/chosen/a.png" + std::string(1, '\0') + "/../../elsewhere/secret.txt", false},
       }) {
    EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace velumi::shell
