// The page's file calls touch only what their scope holds, judged on the
// path as the file system resolves it: links followed wherever they lead,
// and no ".." after a folder that a call would first have to make.

#include "shell/file_calls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/value.h"
#include "base/text/base64.h"
#include "shell/testing/link_sandbox.h"

namespace velumi::shell {
namespace {

namespace fs = std::filesystem;
using testing::LinkSandbox;

constexpr std::string_view kRefused = "access to this path is not allowed: choose it in a dialog first";

json::Value call_args(const std::string& path) {
  return json::Value::from_members({{"path", path}, {"data", encode_base64("written")}});
}

TEST(FileCalls, NoCallReachesPastTheScopeByLinksOrDots) {
  LinkSandbox sandbox(fs::temp_directory_path() / ("velumi-file-calls-" + std::to_string(::getpid())));
  struct Case {
    const char* path;  // below the sandbox
    bool admitted;
  };
  const Case cases[] = {
      // A ".." after a folder yet to be made, the link beyond it leading out.
      {"own/missing/../link_out/escaped", false},
      {"own/missing/../file.txt", false},  // would stay inside, yet depends on what is made
      {"own/missing/../../outside/secret.txt", false},
      {"own/missing/./deeper/x", true},
      {"own/missing", true},
      // Links leading out, directly, relatively, through a chosen folder.
      {"own/link_out", false},
      {"own/link_out/secret.txt", false},
      {"own/link_out/escaped", false},
      {"own/up/outside/secret.txt", false},
      {"own/link_in/back_out/secret.txt", false},
      {"own/link_in/../outside/secret.txt", false},  // ".." from the link's target, not its folder
      {"own/dangling_out", false},
      {"own/other_link", false},
      {"own/loop", false},
      {"own/loop/x", false},
      // Links that stay inside.
      {"own/link_in", true},
      {"own/link_in/new", true},
      {"own/up/own/sub", true},
      {"own/up/chosen/x/y", true},
      {"own/dangling_in", true},
      {"own/page_link", true},
      // ".." chains over folders that exist.
      {"own/sub/../file.txt", true},
      {"own/sub/../../chosen/x", true},
      {"own/sub/../../outside/escaped", false},
      {"chosen/../files/page.png", true},
      {"chosen/../files/other.png", false},
      {"own/../../outside/secret.txt", false},
      // Below a file, and forms of the same path.
      {"own/file.txt/x", false},
      {"own//sub///./x", true},
      {"outside/secret.txt", false},
      {"files", false},
      {"", false},
  };
  for (const char* op : {"mkdir", "writeFile", "readFile", "readDir"}) {
    for (const Case& c : cases) {
      sandbox.reset();
      const std::string path = (sandbox.root() / c.path).string();
      auto answer = answer_file_call(sandbox.scope(), op, call_args(path));
      const bool refused = !answer && answer.error().to_string() == kRefused;
      EXPECT_EQ(!refused, c.admitted) << op << " " << c.path << ": "
                                      << (answer ? "answered" : answer.error().to_string());
      if (answer) {
        EXPECT_TRUE(sandbox.resolves_inside(path)) << op << " " << c.path;
      }
      EXPECT_TRUE(sandbox.outside_untouched()) << op << " " << c.path;
    }
  }
}

TEST(FileCalls, RefusesRelativeOverlongAndMalformedPaths) {
  LinkSandbox sandbox(fs::temp_directory_path() / ("velumi-file-calls-form-" + std::to_string(::getpid())));
  const std::string own = (sandbox.root() / "own").string();
  for (const std::string& path : {
           std::string("own/sub"),
           std::string("./own"),
           own + "/sub" + std::string(1, '\0') + "/../../outside",
           own + "/" + std::string(kMaxPathBytes, 'a'),
       }) {
    auto answer = answer_file_call(sandbox.scope(), "mkdir", call_args(path));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), kRefused);
  }
  auto no_path = answer_file_call(sandbox.scope(), "readFile", json::Value::from_members({}));
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().to_string(), "a path is needed");
  auto not_base64 = answer_file_call(sandbox.scope(), "writeFile",
                                     json::Value::from_members({{"path", own + "/a.txt"}, {"data", "not base64!"}}));
  ASSERT_FALSE(not_base64);
  EXPECT_EQ(not_base64.error().to_string(), "the bytes to write are not base64");
  EXPECT_TRUE(sandbox.outside_untouched());
}

TEST(FileCalls, WorkOnTheFilesTheyName) {
  LinkSandbox sandbox(fs::temp_directory_path() / ("velumi-file-calls-work-" + std::to_string(::getpid())));
  const PathScope scope = sandbox.scope();
  const std::string root = sandbox.root().string();
  ASSERT_TRUE(answer_file_call(scope, "mkdir", call_args(root + "/own/link_in/a/b")));
  EXPECT_TRUE(fs::is_directory(sandbox.root() / "chosen/a/b"));
  ASSERT_TRUE(answer_file_call(scope, "writeFile", call_args(root + "/own/dangling_in")));
  auto read = answer_file_call(scope, "readFile", call_args(root + "/own/later"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(decode_base64(read->as_string()), "written");
  auto listed = answer_file_call(scope, "readDir", call_args(root + "/own/link_in"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->as_array().size(), 2u);  // "a" and "back_out", in the order the folder gives
  for (const json::Value& entry : listed->as_array()) {
    const std::string& name = entry.find("name")->as_string();
    EXPECT_TRUE(name == "a" || name == "back_out") << name;
    EXPECT_FALSE(entry.find("isFile")->as_bool()) << name;
  }
  // Named as folders, they are no files to read or write, even where a file
  // lies at the path without its ending.
  for (const char* named : {"/own/new/", "/own/new/.", "/own/file.txt/", "/own/sub/.."}) {
    for (const char* op : {"readFile", "writeFile"}) {
      auto answer = answer_file_call(scope, op, call_args(root + named));
      ASSERT_FALSE(answer) << op << " " << named;
      EXPECT_NE(answer.error().to_string().find("names a folder, not a file"), std::string::npos)
          << op << " " << named << ": " << answer.error().to_string();
    }
  }
  EXPECT_FALSE(fs::exists(sandbox.root() / "own/new"));
  std::ifstream own_file(sandbox.root() / "own/file.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own_file), {}), "own");
  auto missing = answer_file_call(scope, "readFile", call_args(root + "/own/none.txt"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("No such file or directory"), std::string::npos)
      << missing.error().to_string();
}

}  // namespace
}  // namespace velumi::shell
