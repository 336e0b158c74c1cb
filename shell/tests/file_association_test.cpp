// The ".vlm" association in a data home of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/tests/scratch_dir.h"
#include "shell/app_icon.h"
#include "shell/file_association.h"

namespace velumi::shell {
namespace {

// Reads the whole file as raw bytes, with no newline translation, so callers can compare exact
// content. A file that can't be opened yields an empty string instead of an error, so a missing
// file shows up as a failed comparison or search in the caller.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FileAssociation, WritesAZipBasedTypeAndAnEntryThatOpensTheFileWithThisExecutable) {
  ScratchDir home;
  ASSERT_TRUE(register_file_association(home.path(), "/opt/velumi/bin/velumi"));
  // Both files are compared whole, so a changed indent, line order or final newline fails here as
  // much as a changed value does.
  EXPECT_EQ(slurp(home.path() / "mime" / "packages" / "velumi.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
            "  <mime-type type=\"application/x-velumi-project\">\n"
            "    <comment>Velumi Document</comment>\n"
            "    <icon name=\"velumi\"/>\n"
            "    <sub-class-of type=\"application/zip\"/>\n"
            "    <glob pattern=\"*.vlm\"/>\n"
            "  </mime-type>\n"
            "</mime-info>\n");
  EXPECT_EQ(slurp(home.path() / "applications" / "velumi.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velumi\n"
            "Comment=Manga translation tools\n"
            "Exec=\"/opt/velumi/bin/velumi\" %f\n"
            "Icon=velumi\n"
            "Terminal=false\n"
            "Categories=Graphics;\n"
            "MimeType=application/x-velumi-project;\n");
}

// The icon lands in the user's theme, and the databases the file manager
// reads know the type and its handler at once (when the system has the
// tools that build them).
TEST(FileAssociation, InstallsTheIconAndRefreshesTheDatabases) {
  ScratchDir home;
  ASSERT_TRUE(register_file_association(home.path(), "/opt/velumi/bin/velumi"));
  const std::string icon = slurp(home.path() / "icons" / "hicolor" / "scalable" / "apps" / "velumi.svg");
  // Checked before the comparison with the built-in icon, since two empty strings would also be
  // equal: slurp returns one for a missing file.
  EXPECT_TRUE(icon.starts_with("<svg ")) << icon;
  EXPECT_EQ(icon, app_icon_svg());
  // The shell's exit status is 0 only when the tool is found. Without it nothing builds the
  // database, so the checks inside are skipped and the test still passes.
  if (std::system("command -v update-mime-database >/dev/null") == 0) {
    // A globs2 line starts with a weight before the type, so the search is for the part after it.
    EXPECT_NE(slurp(home.path() / "mime" / "globs2").find("application/x-velumi-project:*.vlm"), std::string::npos);
    EXPECT_NE(slurp(home.path() / "mime" / "icons").find("application/x-velumi-project:velumi"), std::string::npos);
  }
  if (std::system("command -v update-desktop-database >/dev/null") == 0) {
    EXPECT_NE(slurp(home.path() / "applications" / "mimeinfo.cache").find("application/x-velumi-project=velumi.desktop;"),
              std::string::npos);
  }
}

TEST(FileAssociation, KeepsOddExecutablePathsOneArgumentOnOneLine) {
  struct Case {
    std::string exe;
    std::string exec;
  };
  // Two escapings stack up in the expected lines. Quoting the argument puts a backslash before a
  // double quote, backtick, dollar or backslash, then the entry's string escaping doubles each
  // backslash: $ becomes \$ and then \\$, and a single backslash ends as four. A percent sign is
  // doubled so it isn't read as a field code like %f. Newline, tab and carriage return go through
  // the string escaping alone and become \n, \t and \r, which keeps a real newline distinct from a
  // backslash followed by n.
  for (const Case& c : {Case{"/home/a b/velumi", R"(Exec="/home/a b/velumi" %f)"},
                        Case{"/x/100%/velumi", R"(Exec="/x/100%%/velumi" %f)"},
                        Case{"/x/$HOME`id`/velumi", R"(Exec="/x/\\$HOME\\`id\\`/velumi" %f)"},
                        Case{"/x/\"q\"\\/velumi", R"(Exec="/x/\\"q\\"\\\\/velumi" %f)"},
                        Case{"/x/a\nExec=/tmp/evil\n/velumi", R"(Exec="/x/a\nExec=/tmp/evil\n/velumi" %f)"},
                        Case{"/x/\t\r\\n/velumi", R"(Exec="/x/\t\r\\\\n/velumi" %f)"},
                        Case{"/x/\u8a9e/velumi", "Exec=\"/x/\u8a9e/velumi\" %f"}}) {
    auto entry = desktop_entry(c.exe);
    ASSERT_TRUE(entry) << entry.error().to_string();
    // The newlines on both sides make this match a complete line, not a fragment of a longer one.
    EXPECT_NE(entry->find("\n" + c.exec + "\n"), std::string::npos) << c.exe << "\n" << *entry;
    // The entry has nine lines, each ended by a newline, so a tenth would mean that a line break
    // in the path had split the Exec line.
    EXPECT_EQ(std::count(entry->begin(), entry->end(), '\n'), 9) << *entry;
  }
}

// A path that a desktop entry's string cannot hold registers nothing.
TEST(FileAssociation, RefusesAnExecutablePathTheEntryCannotHold) {
  // The first literal is split because a hex escape takes every hex digit that follows: joined,
  // \x01b would be the single character 0x1b. The last path holds a byte that is never valid in
  // UTF-8.
  for (const std::string exe : {"/x/a\x01" "b/velumi", "/x/\x7f/velumi", "/x/\x1b[2J/velumi", "/x/\xff/velumi"}) {
    EXPECT_FALSE(desktop_entry(exe)) << exe;
    // A fresh folder for each path, so a file left by one case can't affect the next.
    ScratchDir home;
    EXPECT_FALSE(register_file_association(home.path(), exe)) << exe;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "applications" / "velumi.desktop")) << exe;
  }
}

TEST(FileAssociation, ASecondStartFollowsAMovedExecutableAndLeavesTheUsersHandlerAlone) {
  ScratchDir home;
  const std::string chosen = "[Default Applications]\napplication/x-velumi-project=other.desktop\n";
  // The temporary stream closes at the end of this statement, so the user's choice is on disk
  // before the first registration runs.
  std::ofstream(home.path() / "mimeapps.list") << chosen;
  ASSERT_TRUE(register_file_association(home.path(), "/old/velumi"));
  ASSERT_TRUE(register_file_association(home.path(), "/new/velumi"));
  EXPECT_NE(slurp(home.path() / "applications" / "velumi.desktop").find("Exec=\"/new/velumi\" %f"), std::string::npos);
  EXPECT_EQ(slurp(home.path() / "mimeapps.list"), chosen);
  // Desktop defaults can also be read from a list in this folder, so a handler set there would
  // bypass the comparison above.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "applications" / "mimeapps.list"));
}

TEST(FileAssociation, AnUnwritableDataHomeIsAnError) {
  ScratchDir home;
  // A plain file named "mime" keeps the folders below it from being made. Unlike removed write
  // permission, this also holds when the tests run as root.
  std::ofstream(home.path() / "mime") << "a file where a folder belongs";
  EXPECT_FALSE(register_file_association(home.path(), "/opt/velumi"));
}

}  // namespace
}  // namespace velumi::shell
