// Slugs, allocation, resolution and listing of the managed projects folder.

#include <sys/stat.h>

#include <set>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/project/project.h"
#include "app/project/project_folders.h"
#include "app/project/project_staging.h"
#include "app/tests/support/project_test_support.h"

namespace velumi::app::projects {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

// Only ASCII letters and digits survive, in lower case; white space, hyphens and underscores
// separate, and other characters vanish. In "  Vol. 2 -- Part_B  " the dot is dropped, " -- " and
// "_" give one hyphen each, and the outer blanks give none: "vol-2-part-b".
TEST(ProjectFolders, SlugTable) {
  struct Row {
    std::string_view input, slug;
  } rows[] = {
      {"My Comic", "my-comic"},
      {"  Vol. 2 -- Part_B  ", "vol-2-part-b"},
      {"a.b", "ab"},
      {"Café", "caf"},
      {"日本語", ""},
      {"!!!", ""},
      {" \t-_ ", ""},
      {"a\u3000b", "a-b"},       // ideographic space separates
      {"a\u00A0\u2003b", "a-b"},  // runs of white space give one hyphen
      {"a.-b", "a-b"},            // a dropped character does not end a run
      {"-lead", "lead"},
      {"x\xff" "y", "xy"},  // invalid bytes are dropped
      {"ÄBC9", "bc9"},
  };
  for (const Row& row : rows) EXPECT_EQ(slugify(row.input), row.slug) << row.input;
  // Long names are cut so that a directory name fits; no hyphen is left at the cut.
  EXPECT_EQ(slugify(std::string(300, 'a')), std::string(kMaxSlugBytes, 'a'));
  // The hyphen would be the last byte that fits and the "b" one past it, so the slug ends one byte
  // short of the limit.
  EXPECT_EQ(slugify(std::string(kMaxSlugBytes - 1, 'a') + " b"), std::string(kMaxSlugBytes - 1, 'a'));
}

// A taken name gets the first free number, counted for each slug apart. A name without a slug,
// empty or not, falls back to "untitled", so "" and "日本語" share one count; an import without a
// name counts under "imported".
TEST(ProjectFolders, AllocationNamesAndCollisions) {
  ScratchDir data;
  std::vector<std::string> names;
  for (std::string_view name : {"My Comic", "My Comic", "My Comic", "", "日本語"})
    names.push_back(allocate_project_dir(data.path(), name)->filename().string());
  names.push_back(allocate_import_dir(data.path(), std::nullopt)->filename().string());
  names.push_back(allocate_import_dir(data.path(), std::nullopt)->filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"my-comic.vlmproj", "my-comic-1.vlmproj", "my-comic-2.vlmproj",
                                             "untitled.vlmproj", "untitled-1.vlmproj", "imported.vlmproj",
                                             "imported-1.vlmproj"}));
  // Allocation makes the directory, not just its name: that is what moves the next call for the
  // same name on to the next number.
  EXPECT_TRUE(fs::is_empty(data.path() / "projects" / "my-comic-2.vlmproj"));

  // "x" and "x-1" to "x-1023" are 1024 names, the whole range that is tried, so the next call must
  // fail instead of going on to "x-1024".
  fs::create_directories(data.path() / "projects" / "x.vlmproj");
  for (int n = 1; n < 1024; ++n) fs::create_directory(data.path() / "projects" / fmt::format("x-{}.vlmproj", n));
  auto full = allocate_project_dir(data.path(), "x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "could not allocate a fresh project directory (1024 collisions)");
}

// Projects enter the root by a rename that never replaces, and leave it
// whole; staging folders of runs that ended are removed, held ones kept.
TEST(ProjectStaging, ClaimRemoveAndStaleFolders) {
  ScratchDir data;
  const fs::path root = data.path() / "projects";
  // Builds a project in a staging folder of its own and moves its "project" subfolder into the
  // root, returning the name it got there. The staging folder is let go when the lambda returns,
  // after the move.
  auto made = [&](std::string_view name) {
    auto staging = StagingDir::create(data.path());
    EXPECT_TRUE(staging) << staging.error().to_string();
    write_text(staging->path() / "project" / "project.toml", std::string(name));
    auto claimed = claim_project_dir(data.path(), name, staging->path() / "project");
    EXPECT_TRUE(claimed) << claimed.error().to_string();
    return claimed ? claimed->filename().string() : std::string();
  };
  EXPECT_EQ(made("Twin"), "twin.vlmproj");
  EXPECT_EQ(made("Twin"), "twin-1.vlmproj");
  fs::create_directories(root / "twin-2.vlmproj");  // an empty directory is taken too
  EXPECT_EQ(made("Twin"), "twin-3.vlmproj");
  EXPECT_EQ(testing::read_bytes(root / "twin.vlmproj" / "project.toml"), (std::vector<std::uint8_t>{'T', 'w', 'i', 'n'}));

  ASSERT_TRUE(remove_project_dir(root / "twin-1.vlmproj"));
  // Removing a folder that does not exist succeeds, so a delete can be repeated.
  ASSERT_TRUE(remove_project_dir(root / "gone.vlmproj"));
  // A directory is read in no fixed order, hence the set; comparing it whole also shows anything
  // else left in the root.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"twin.vlmproj", "twin-2.vlmproj", "twin-3.vlmproj"}));

  auto created = StagingDir::create(data.path());
  ASSERT_TRUE(created);
  // The optional lets the test end the hold at a chosen point, after the sweep.
  std::optional<StagingDir> held(std::move(*created));
  write_text(held->path() / "project" / "scene.bin", "half");
  write_text(root / ".staging-left-by-a-crash" / "project" / "scene.bin", "half");
  // Both folders hold the same half-written file, so the sweep has to tell them apart by whether
  // one is still held, not by their contents.
  remove_stale_staging(data.path());
  EXPECT_TRUE(fs::exists(held->path() / "project" / "scene.bin"));
  EXPECT_FALSE(fs::exists(root / ".staging-left-by-a-crash"));
  EXPECT_TRUE(fs::exists(root / "twin.vlmproj"));
  const fs::path held_path = held->path();
  // The holder removes its folder itself as it goes, with no second sweep.
  held.reset();
  EXPECT_FALSE(fs::exists(held_path));
}

TEST(ProjectFolders, ResolutionStaysInsideTheRootAndAgreesWithTheListing) {
  ScratchDir data;
  fs::path root = data.path() / "projects";
  struct Row {
    std::string_view id, dir;
  } rows[] = {
      {"My Comic", "my-comic.vlmproj"},
      {"../secret", "secret.vlmproj"},
      {"..\\..\\secret", "secret.vlmproj"},
      {"/etc/passwd", "etcpasswd.vlmproj"},
  };
  // None of these folders exists yet: resolving an id gives a path without asking for a directory
  // there. Dots and slashes fall out in the slug, so "../secret" becomes "secret" under the root.
  for (const Row& row : rows) {
    auto dir = resolve_project_dir(data.path(), row.id);
    ASSERT_TRUE(dir) << row.id;
    EXPECT_EQ(*dir, root / row.dir) << row.id;
  }
  // An id that leaves an empty slug is refused, and the message quotes it as it was given.
  for (std::string_view bad : {"!!!", "..", "", "../..", "日本"}) {
    auto dir = resolve_project_dir(data.path(), bad);
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error().to_string(), fmt::format("invalid project id: {}", bad));
  }

  // A directory made by hand: the identifier the list shows opens it.
  fs::create_directories(root / "Old Stuff.vlmproj");
  // This is also the slug of "Old Stuff", so the exact listed name has to win over the slug, or
  // that id would open the wrong project.
  fs::create_directories(root / "old-stuff.vlmproj");
  auto listed = list_projects(data.path());
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& p : *listed) ids.push_back(p.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "Old Stuff"), ids.end()) << fmt::format("{}", fmt::join(ids, ","));
  EXPECT_EQ(*resolve_project_dir(data.path(), "Old Stuff"), root / "Old Stuff.vlmproj");
  EXPECT_EQ(*resolve_project_dir(data.path(), "old-stuff"), root / "old-stuff.vlmproj");
  // A link in the root is never listed, so never resolved as listed.
  fs::create_directory_symlink(data.path(), root / "Escape.vlmproj");
  // The capital is gone from the path: the id went through the slug and did not match the link's
  // own name.
  EXPECT_EQ(*resolve_project_dir(data.path(), "Escape"), root / "escape.vlmproj");
}

// Of the seven entries made here four are listed, newest first; the plain file, the folder with an
// upper-case extension and the link are passed over.
TEST(ProjectFolders, ListingNamesTimesAndSkippedEntries) {
  ScratchDir data;
  fs::path root = data.path() / "projects";
  auto made = Project::create(root / "vol-1.vlmproj", "Vol. 1");
  ASSERT_TRUE(made) << made.error().to_string();
  // Let go before the times are set, so that closing the project cannot change its folder's time
  // afterwards.
  made->reset();
  fs::create_directories(root / "bare.vlmproj");
  // Empty names are passed over and "namex" is another key, so the last line counts, with its
  // spaces and single quotes.
  write_text(root / "quoted.vlmproj" / "project.toml", "name = \"\"\nname = ''\nnamex = 1\n  name  =  'Later'  \n");
  write_text(root / "marked.vlmproj" / "project.toml", "\xEF\xBB\xBFname = \"Marked\"\n");
  write_text(root / "a.vlmproj", "a file");
  fs::create_directories(root / "A.VLMPROJ");
  fs::create_directory_symlink(root / "bare.vlmproj", root / "link.vlmproj");

  // Has to run after the folders are filled, since adding an entry to a directory renews its
  // modification time.
  auto set_time = [&](const char* name, long seconds, long nanos) {
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ::utimensat(AT_FDCWD, (root / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  // Times are listed in whole milliseconds with the rest cut off: 2000 s and 123,456,789 ns give
  // 2,000,123.
  set_time("vol-1.vlmproj", 2000, 123'456'789);
  set_time("bare.vlmproj", 3000, 0);
  set_time("quoted.vlmproj", 1000, 0);
  set_time("marked.vlmproj", 500, 0);

  auto listed = list_projects(data.path());
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 4u);
  // Without a project.toml the id stands in for the name.
  EXPECT_EQ((*listed)[0], (ProjectSummary{"bare", "bare", (root / "bare.vlmproj").string(), 3'000'000}));
  EXPECT_EQ((*listed)[1], (ProjectSummary{"vol-1", "Vol. 1", (root / "vol-1.vlmproj").string(), 2'000'123}));
  EXPECT_EQ((*listed)[2].name, "Later");
  EXPECT_EQ((*listed)[3].name, "Marked");  // a byte-order mark before the name line
}

// A trailing slash does not matter, but the extension must match in case. A bare ".vlmproj" gives
// an empty id, which is not the same as no id.
TEST(ProjectFolders, ProjectIdFromDir) {
  EXPECT_EQ(project_id_from_dir("/data/projects/my-comic.vlmproj"), "my-comic");
  EXPECT_EQ(project_id_from_dir("/data/projects/my-comic.vlmproj/"), "my-comic");
  EXPECT_EQ(project_id_from_dir("/x/.vlmproj"), "");
  EXPECT_EQ(project_id_from_dir("/x/comic.VLMPROJ"), std::nullopt);
  EXPECT_EQ(project_id_from_dir("/x/comic"), std::nullopt);
}

}  // namespace
}  // namespace velumi::app::projects
