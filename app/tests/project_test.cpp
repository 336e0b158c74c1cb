// Project directories: creation, opening, the lock against a second opener
// (in this process and in a child), the manifest and the summary.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/config/app_config.h"
#include "app/project/project.h"
#include "app/tests/support/project_test_support.h"

namespace velumi::app {
namespace {
namespace fs = std::filesystem;
using namespace velumi::app::testing;

TEST(Project, CreateWritesTheManifestAndStartsEmpty) {
  ScratchDir scratch;
  // The parent folder "new" does not exist yet, so create has to make the whole path.
  fs::path dir = scratch.path() / "new" / "comic.vlmproj";
  // The quotes in the name need escaping in TOML, which the read back below puts to the test.
  auto project = Project::create(dir, "Vol. 1 \"quoted\"");
  ASSERT_TRUE(project) << project.error().to_string();
  core::Scene scene = (*project)->scene();
  EXPECT_EQ(scene.project.name, "Vol. 1 \"quoted\"");
  EXPECT_TRUE(scene.pages.empty());
  EXPECT_EQ((*project)->epoch(), 0u);
  for (const char* entry : {"project.toml", "blobs", "cache", ".lock", "history.log"})
    EXPECT_TRUE(fs::exists(dir / entry)) << entry;

  auto bytes = read_bytes(dir / "project.toml");
  std::string text(bytes.begin(), bytes.end());
  auto manifest = ProjectTomlFile::parse(text);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->name, "Vol. 1 \"quoted\"");
  EXPECT_EQ(manifest->created_at, scene.project.created_at);
  EXPECT_EQ(manifest->updated_at, scene.project.updated_at);
  // Equal bytes show that parsing and writing lose nothing: writing the parsed values gives the
  // very same file.
  EXPECT_EQ(text, manifest->to_toml());
  EXPECT_TRUE(text.starts_with("name = ")) << text;
  // The opening quote matters: times are written as strings, because the parser refuses a bare
  // TOML date, as the refusal table below shows.
  EXPECT_NE(text.find("\ncreated_at = \""), std::string::npos) << text;
}

TEST(Project, ManifestReadsAnyOffsetAndRequiresEveryKey) {
  // 14:00 at +02:00 is 12:00 in UTC, the form in which times are printed. The fraction .5 comes
  // back as .500, and the unknown key "extra" is ignored.
  auto read = ProjectTomlFile::parse(
      "extra = 1\nname = \"A\"\ncreated_at = \"2024-05-01T14:00:00+02:00\"\nupdated_at = \"2024-05-01T12:00:00.5Z\"\n");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->created_at.to_rfc3339(), "2024-05-01T12:00:00Z");
  EXPECT_EQ(read->updated_at.to_rfc3339(), "2024-05-01T12:00:00.500Z");
}

// Refusals name the value in the positioned TOML message form, and the
// first faulty key in byte order is the one reported.
TEST(Project, ManifestRefusalsPointAtTheValue) {
  // A valid time with its quotes, so that a row using it can fail only through its other keys.
  const std::string when = "\"2024-05-01T12:00:00Z\"";
  struct Row {
    std::string text;
    std::string message;
  };
  // In the first row "name" is wrong too and stands on an earlier line, but "created_at" sorts
  // before it and is reported. Its column is 14 because "created_at = " takes 13 characters, and
  // the carets span the value with its quotes. A missing key has no value to point at, so the
  // message points at the first line; for an empty text the key named is `name`.
  const Row rows[] = {
      {"name = 3\ncreated_at = \"x\"\nupdated_at = \"y\"\n",
       "TOML parse error at line 2, column 14\n  |\n2 | created_at = \"x\"\n  |              ^^^\n"
       "input contains invalid characters\n"},
      {"name = 3\ncreated_at = " + when + "\nupdated_at = " + when + "\n",
       "TOML parse error at line 1, column 8\n  |\n1 | name = 3\n  |        ^\n"
       "invalid type: integer `3`, expected a string\n"},
      {"name = \"A\"\ncreated_at = 2024-05-01T12:00:00Z\nupdated_at = " + when + "\n",
       "TOML parse error at line 2, column 14\n  |\n2 | created_at = 2024-05-01T12:00:00Z\n"
       "  |              ^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: map, expected an RFC 3339 formatted date and time string\n"},
      {"name = \"A\"\ncreated_at = " + when + "\nupdated_at = [true]\n",
       "TOML parse error at line 3, column 14\n  |\n3 | updated_at = [true]\n  |              ^^^^^^\n"
       "invalid type: sequence, expected an RFC 3339 formatted date and time string\n"},
      {"name = \"A\"\ncreated_at = " + when + "\n",
       "TOML parse error at line 1, column 1\n  |\n1 | name = \"A\"\n  | ^^^^^^^^^^\nmissing field `updated_at`\n"},
      {"", "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `name`\n"},
      {"name = [", "TOML parse error at line 1, column 8\n  |\n1 | name = [\n  |        ^\ninvalid array, expected `]`\n"},
  };
  for (const Row& r : rows) {
    auto read = ProjectTomlFile::parse(r.text);
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error().to_string(), r.message) << r.text;
  }
  // A fault of the text itself reads the same in either file, to the last line break.
  auto project = ProjectTomlFile::parse("name = [");
  auto config = config::AppConfig::parse_toml("name = [");
  ASSERT_FALSE(project);
  ASSERT_FALSE(config);
  EXPECT_EQ(project.error().to_string(), config.error().to_string());
}

TEST(Project, OpenAndCreateFailures) {
  ScratchDir scratch;
  // Four kinds of path that cannot be used as asked: a plain file, an empty directory, a directory
  // with foreign content, and one whose manifest does not parse.
  write_text(scratch.path() / "file", "x");
  fs::create_directories(scratch.path() / "bare");
  write_text(scratch.path() / "full" / "x", "x");
  write_text(scratch.path() / "broken" / "project.toml", "name = [");

  struct Row {
    std::string name;
    Result<std::shared_ptr<Project>> result;
    std::string message;
  };
  fs::path s = scratch.path();
  std::vector<Row> rows;
  // Each call runs while its row is built, so all five attempts are over before the loop, and the
  // directory checks after it see the effects of all of them.
  rows.push_back({"file", Project::open(s / "file"), "not a project directory: " + (s / "file").string()});
  rows.push_back({"missing", Project::open(s / "missing"), "not a project directory: " + (s / "missing").string()});
  rows.push_back({"bare", Project::open(s / "bare"), "missing project.toml at " + (s / "bare" / "project.toml").string()});
  rows.push_back({"full", Project::create(s / "full", "x"), "project directory not empty: " + (s / "full").string()});
  rows.push_back({"broken", Project::open(s / "broken"), "parse " + (s / "broken" / "project.toml").string()});
  for (const Row& row : rows) {
    ASSERT_FALSE(row.result) << row.name;
    // message() is compared in full: for the broken manifest it gives just the path, without the
    // TOML parser's text.
    EXPECT_EQ(row.result.error().message(), row.message) << row.name;
  }
  // "missing" is not in the list, so a failed open does not create the path it was given.
  EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"bare", "broken", "file", "full"}));
  // Nothing (blobs, cache, lock) was made in the directory that is no project.
  EXPECT_TRUE(fs::is_empty(s / "bare"));
  // The refused create left the foreign file as it was and wrote no manifest beside it.
  EXPECT_EQ(read_bytes(s / "full" / "x").size(), 1u);
  EXPECT_FALSE(fs::exists(s / "full" / "project.toml"));
  // A failed open released its lock: the next one fails for its own reason.
  auto retry = Project::open(s / "bare");
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().message(), "missing project.toml at " + (s / "bare" / "project.toml").string());
}

TEST(Project, SecondOpenerIsRefusedInThisProcessAndInAChild) {
  ScratchDir scratch;
  fs::path dir = scratch.path() / "locked.vlmproj";
  auto first = Project::create(dir, "Locked");
  ASSERT_TRUE(first);

  // The project in first is still alive here, so its lock is held and even the same process is
  // refused.
  auto second = Project::open(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "project is already open elsewhere");

  auto child_opens = [&] {
    pid_t pid = ::fork();
    // _exit ends the child at once, without running the exit handlers and test state it copied
    // from the parent; the answer travels back in the exit status alone. The project it may have
    // opened is not destroyed in the normal way, but its lock ends with the process.
    if (pid == 0) _exit(Project::open(dir) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal also counts as one that could not open the project.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(child_opens());

  // A holder that still has the project keeps the lock; the last one frees it.
  std::shared_ptr<Project> holder = *first;
  // Resets the shared_ptr inside the result, not the result itself; holder still shares the
  // project, so the lock stays.
  first->reset();
  EXPECT_FALSE(Project::open(dir));
  holder.reset();
  EXPECT_TRUE(child_opens());
  // This works only because the child above has ended and been waited for, which freed the lock it
  // took.
  auto reopened = Project::open(dir);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->scene().project.name, "Locked");
}

TEST(Project, EditsSurviveReopenAndSummaryFollowsTheScene) {
  ScratchDir scratch;
  fs::path dir = scratch.path() / "my-comic.vlmproj";
  core::Scene before;
  {
    // The inner scope destroys the project before the directory is opened again; otherwise its
    // lock would refuse the open below.
    auto project = *Project::create(dir, "Old Name");
    ASSERT_TRUE(project->apply(add_page_op(1, 0)));
    ASSERT_TRUE(project->apply(add_page_op(2, 1)));
    // Compacting halfway makes the reopen restore both kinds of edits, those made before the
    // compaction and those made after it.
    ASSERT_TRUE(project->compact());
    ASSERT_TRUE(project->apply(rename_op("New Name")));
    ASSERT_TRUE(project->undo());
    ASSERT_TRUE(project->redo());
    // Two added pages, the rename, the undo and the redo make 5. Undo and redo count upwards like
    // any edit, and compacting does not count.
    EXPECT_EQ(project->epoch(), 5u);
    ProjectSummary summary = project->summary();
    // The id comes from the directory name without ".vlmproj", so the rename leaves it alone.
    EXPECT_EQ(summary.id, "my-comic");
    EXPECT_EQ(summary.name, "New Name");
    EXPECT_EQ(summary.path, dir.string());
    EXPECT_GT(summary.updated_at_ms, 0u);
    before = project->scene();
  }
  auto project = Project::open(dir);
  ASSERT_TRUE(project) << project.error().to_string();
  EXPECT_EQ((*project)->scene(), before);
  EXPECT_EQ((*project)->epoch(), 5u);
  auto manifest = read_bytes(dir / "project.toml");
  // A rename changes the scene but not the manifest, which keeps the name given at creation. The
  // current name must therefore be taken from the scene.
  EXPECT_NE(std::string(manifest.begin(), manifest.end()).find("Old Name"), std::string::npos);

  // With "scene.bin" present the manifest is not read.
  (*project)->compact();
  // Frees the lock for the open below. The manifest is spoiled only after that, with text that
  // would fail to parse if it were read.
  project->reset();
  write_text(dir / "project.toml", "garbage [");
  auto again = Project::open(dir);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)->scene(), before);
}

TEST(Project, SummaryOfADirectoryWithoutTheSuffix) {
  ScratchDir scratch;
  auto project = Project::create(scratch.path() / "plain", "Plain");
  ASSERT_TRUE(project);
  EXPECT_EQ((*project)->summary().id, "");
  // A path that does not exist gives 0 instead of an error.
  EXPECT_EQ(modified_at_ms(scratch.path() / "gone"), 0u);
}

}  // namespace
}  // namespace velumi::app
