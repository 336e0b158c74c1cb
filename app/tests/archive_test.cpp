// Project archives: entry names made safe, export read by Python's zipfile,
// export then import giving the same project, and hostile archives refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "app/archive/project_archive.h"
#include "app/archive/safe_path.h"
#include "app/project/project.h"
#include "app/tests/support/project_test_support.h"
#include "base/hash/blake3.h"
#include "base/log/log.h"
#include "base/zip/zip_writer.h"

namespace velumi::app::archive {
namespace {
namespace fs = std::filesystem;
using namespace velumi::app::testing;

// Drives, server shares and roots are dropped and the rest is followed part by part: `a/../b`
// enters a, leaves it and keeps b, while `a/../../x` steps above the start and is refused. A drive
// counts only at the front, so `x/a:b` stays. `/a:s/olute` is refused because without its root it
// would read as a drive the next time. An empty result is a success, not a refusal. The name with
// a zero byte needs its explicit length, or it would end after `a`.
TEST(ArchiveSafePath, NormalisationTable) {
  struct Row {
    std::string_view name;
    std::optional<std::string_view> safe;
  } rows[] = {
      {"project.toml", "project.toml"},
      {"blobs/ab/cd", "blobs/ab/cd"},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/../b", "b"},
      {"./a/./b/", "a/b"},
      {"/x", "x"},
      {"\\x", "x"},
      {"C:/x", "x"},
      {"C:\\x\\y", "x/y"},
      {"c:x", "x"},
      {"\\\\server\\share\\x", "x"},
      {"//server/share/x", "x"},
      {"\\\\?\\C:\\x", "x"},
      {"\\\\?\\UNC\\server\\share\\x", "x"},
      {"\\\\.\\device\\x", "x"},
      {"a\\..\\..\\x", std::nullopt},
      {"a/C:/x", std::nullopt},
      {"a//b", "a/b"},
      {"", ""},
      {"/", ""},
      {std::string_view("a\0b", 3), std::nullopt},
      {"a:b", "b"},  // a drive letter, as Windows reads it
      {"x/a:b", "x/a:b"},
      {"..foo/bar", "..foo/bar"},
      // What would lead the path as a drive once the rest is dropped.
      {"/a:s/olute", std::nullopt},
      {"x/../a:b", std::nullopt},
      {"./c:", std::nullopt},
  };
  for (const Row& row : rows) {
    auto safe = safe_relative_path(row.name);
    EXPECT_EQ(safe.has_value(), row.safe.has_value()) << row.name;
    // The check above does not stop the test when it fails, so both sides are tested before either
    // is read.
    if (safe && row.safe) { EXPECT_EQ(*safe, *row.safe) << row.name; }
    // A kept name reads as itself again: an exported project imports to
    // the same files.
    if (safe) { EXPECT_EQ(safe_relative_path(*safe), safe) << row.name; }
  }
}

// A component is excluded only when the whole of it matches, in the same case: `x/cache/y` goes
// because of its middle part, while `Cache` and `cache1` stay.
TEST(ArchiveSafePath, ExclusionLooksAtEveryComponent) {
  EXPECT_TRUE(is_excluded("cache"));
  EXPECT_TRUE(is_excluded(".lock"));
  EXPECT_TRUE(is_excluded("cache/thumb.png"));
  EXPECT_TRUE(is_excluded("x/cache"));
  EXPECT_TRUE(is_excluded("x/cache/y"));
  EXPECT_FALSE(is_excluded("Cache"));
  EXPECT_FALSE(is_excluded("blobs/ab/cache1"));
}

// A blob's name: the BLAKE3 hash of its bytes.
std::string hash_of(const Bytes& bytes) { return to_hex(blake3(std::as_bytes(std::span(bytes)))); }

class ArchiveTest : public ::testing::Test {
 protected:
  // A project with one page, one blob, a cache file and a log.
  fs::path make_project() {
    fs::path dir = scratch_.path() / "src.vlmproj";
    auto project = Project::create(dir, "Archived");
    EXPECT_TRUE(project) << project.error().to_string();
    EXPECT_TRUE((*project)->apply(add_page_op(1, 0)));
    // Compacting between the two edits puts the page in the snapshot and leaves the rename in the
    // log, so a copy is equal only if both files came across and were read together.
    EXPECT_TRUE((*project)->compact());
    EXPECT_TRUE((*project)->apply(rename_op("Renamed")));
    blob_ = (*project)->blobs().put(std::string_view("blob content"))->str();
    // `cache` appears as a folder here and as a plain file under `x`, and both must be left out,
    // while `Cache` must be kept. The two spellings can lie side by side only on a case-sensitive
    // file system.
    write_text(dir / "cache" / "thumb.png", "cached");
    write_text(dir / "x" / "cache", "nested cache");
    write_text(dir / "Cache", "other case");
    // Copied for later comparison, since the project closes when this function returns. That also
    // frees the folder's lock for the tests that open it again.
    scene_ = (*project)->scene();
    epoch_ = (*project)->epoch();
    return dir;
  }

  ScratchDir scratch_;
  // The blob's hash in hex. On disk its first two characters name the folder and the rest name the
  // file.
  std::string blob_;
  core::Scene scene_;
  std::uint64_t epoch_ = 0;
};

TEST_F(ArchiveTest, ExportReadsInPythonWithMethodsDatesAndExclusions) {
  fs::path dir = make_project();
  auto bytes = export_project(dir);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  write_bytes(scratch_.path() / "a.vlm", *bytes);
  // `testzip` reads every entry and checks its CRC. The upper 16 bits of the external attributes
  // hold the Unix mode, so 0o100644 is a plain file and 0o40755 a folder.
  std::string out = run_python(scratch_.path(),
                               "import zipfile,sys\n"
                               "z=zipfile.ZipFile(sys.argv[1])\n"
                               "assert z.testzip() is None\n"
                               "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
                               "  print(i.filename, i.compress_type, i.date_time, oct(i.external_attr>>16))\n",
                               (scratch_.path() / "a.vlm").string());
  std::string shard = blob_.substr(0, 2);
  // Method 0 is stored and 8 is deflated: blobs and folders are stored, the other files deflated.
  // The date is the earliest a zip can hold. The cache folder and `.lock` are not listed, and `x/`
  // remains although its one file was left out.
  std::string expected = fmt::format(
      "Cache 8 (1980, 1, 1, 0, 0, 0) 0o100644\n"
      "blobs/ 0 (1980, 1, 1, 0, 0, 0) 0o40755\n"
      "blobs/{0}/ 0 (1980, 1, 1, 0, 0, 0) 0o40755\n"
      "blobs/{0}/{1} 0 (1980, 1, 1, 0, 0, 0) 0o100644\n"
      "history.log 8 (1980, 1, 1, 0, 0, 0) 0o100644\n"
      "project.toml 8 (1980, 1, 1, 0, 0, 0) 0o100644\n"
      "scene.bin 8 (1980, 1, 1, 0, 0, 0) 0o100644\n"
      "x/ 0 (1980, 1, 1, 0, 0, 0) 0o40755\n",
      shard, blob_.substr(2));
  EXPECT_EQ(out, expected);
}

TEST_F(ArchiveTest, ExportThenImportOpensAsTheSameProject) {
  fs::path dir = make_project();
  auto bytes = export_project(dir);
  ASSERT_TRUE(bytes);
  fs::path dest = scratch_.path() / "imported.vlmproj";
  auto imported = import_project(*bytes, dest);
  ASSERT_TRUE(imported) << imported.error().error.to_string();
  EXPECT_FALSE(fs::exists(dest / "cache" / "thumb.png"));
  // The lock file is checked before and after the open: it does not travel in the archive, and
  // opening the project makes a new one.
  EXPECT_FALSE(fs::exists(dest / ".lock"));
  auto project = Project::open(dest);
  ASSERT_TRUE(project) << project.error().to_string();
  // The page comes from the snapshot, the new name and the last number from the replayed log, so
  // losing either file would show here.
  EXPECT_EQ((*project)->scene(), scene_);
  EXPECT_EQ((*project)->epoch(), epoch_);
  EXPECT_TRUE(fs::is_empty(dest / "cache"));
  EXPECT_TRUE(fs::exists(dest / ".lock"));
  EXPECT_EQ(*(*project)->blobs().read(blob_), store::Bytes(std::string_view("blob content").begin(),
                                                           std::string_view("blob content").end()));
}

// Blobs are stored: an archive of a project with large images unpacks to
// about its own size and is no bomb, however large.
TEST_F(ArchiveTest, ExportWithALargeBlobImports) {
  fs::path dir = make_project();
  // 20 MiB from a fixed seed: the same on every run, yet with nothing for deflate to shrink. The
  // multiplication wraps at 32 bits, and the top byte is taken because the low bits of such a
  // generator repeat quickly. The default limit of 16 MiB plus 20 times the archive allows about
  // 416 MiB here.
  std::string large(20 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : large) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  auto project = Project::open(dir);
  ASSERT_TRUE(project) << project.error().to_string();
  std::string hash = (*project)->blobs().put(std::string_view(large))->str();
  project->reset();
  auto bytes = export_project(dir);
  ASSERT_TRUE(bytes);
  fs::path dest = scratch_.path() / "large.vlmproj";
  auto imported = import_project(*bytes, dest);
  ASSERT_TRUE(imported) << imported.error().error.to_string();
  auto reopened = Project::open(dest);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  auto blob = (*reopened)->blobs().read(hash);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), large.size());
  // `char` may be signed, and a byte of 200 would then read as -56; the cast brings both sides to
  // the range 0 to 255.
  EXPECT_TRUE(std::equal(blob->begin(), blob->end(), large.begin(), large.end(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST_F(ArchiveTest, ImportRefusesExistingDestinationAndNonZip) {
  fs::path existing = scratch_.path() / "exists";
  fs::create_directories(existing);
  // An archive without entries is a valid one, so the refusal is about the destination alone, and
  // the fault is `store` and not `archive`.
  auto again = import_project(*zip_files({}), existing);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.to_string(), "destination already exists: " + existing.string());
  EXPECT_EQ(again.error().fault, ImportFault::store);

  fs::path dest = scratch_.path() / "garbage";
  auto garbage = import_project(Bytes(300, 'G'), dest);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().error.message(), "open zip archive");
  EXPECT_EQ(garbage.error().fault, ImportFault::archive);
  // The folder made for the import stays behind, empty. Trying again with the same destination
  // would run into the refusal above.
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(ArchiveTest, ImportUnpacksUnderTheDestinationOnly) {
  zip::ZipWriter zip;
  // The import as a whole succeeds: `../x` is passed over without an error, the root and the drive
  // are dropped, and `a/../b` lands at `b` with no folder `a`. The trailing slash makes the last
  // entry a folder even though it carries data.
  ASSERT_TRUE(zip.add_file("../x", std::string_view("escape"), zip::ZipMethod::deflated));
  ASSERT_TRUE(zip.add_file("/abs", std::string_view("abs"), zip::ZipMethod::deflated));
  ASSERT_TRUE(zip.add_file("C:/drive", std::string_view("drive"), zip::ZipMethod::deflated));
  ASSERT_TRUE(zip.add_file("a/../b", std::string_view("b"), zip::ZipMethod::deflated));
  ASSERT_TRUE(zip.add_file("dir-with-data/", std::string_view("data"), zip::ZipMethod::stored));
  auto bytes = std::move(zip).finish();
  // Neither folder exists yet. The extra level gives `../x` a place inside the scratch folder
  // where an escape would show.
  fs::path dest = scratch_.path() / "out" / "dest";
  ASSERT_TRUE(import_project(*bytes, dest));
  EXPECT_FALSE(fs::exists(scratch_.path() / "out" / "x"));
  EXPECT_EQ(read_bytes(dest / "abs").size(), 3u);
  EXPECT_EQ(read_bytes(dest / "drive").size(), 5u);
  EXPECT_EQ(read_bytes(dest / "b").size(), 1u);
  EXPECT_TRUE(fs::is_directory(dest / "dir-with-data"));
  std::vector<std::string> names;
  // A directory is listed in no fixed order, hence the sort before comparing.
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"abs", "b", "dir-with-data", "drive"}));
}

// The declared uncompressed size of the one entry of `zip`, in its local
// header and in the central directory, made to say `size`.
void declare_size(Bytes& zip, std::uint32_t size) {
  // Lowest byte first, as zip stores its numbers: 1 << 20 is written as 00 00 10 00.
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<std::uint8_t>(size >> (8 * i));
  };
  // A local header has the uncompressed size at offset 22, and the only entry's header starts the
  // file; a central record has it 24 bytes after its signature. Both are changed, so that a
  // mismatch between the two cannot be what gets the archive refused.
  put32(22);
  const std::uint8_t central[] = {'P', 'K', 1, 2};
  auto at = std::search(zip.begin(), zip.end(), std::begin(central), std::end(central));
  ASSERT_NE(at, zip.end());
  put32(static_cast<std::size_t>(at - zip.begin()) + 24);
}

TEST_F(ArchiveTest, ZipBombEntryFloodAndSymlinkAreRefused) {
  // 64 MiB of zeros deflate to about 64 KiB: a thousandfold.
  zip::ZipWriter bomb;
  ASSERT_TRUE(bomb.add_file("zeros", std::string(64 << 20, '\0'), zip::ZipMethod::deflated));
  Bytes honest = *std::move(bomb).finish();
  ASSERT_LT(honest.size(), 128u * 1024);
  Bytes lying = honest;
  declare_size(lying, 1 << 20);
  struct Row {
    std::string_view what;
    // Held by reference, so the archives have to outlive the table.
    const Bytes& archive;
    ImportLimits limits;
    std::string error;
  };
  // Without a smaller limit the cap is 16 MiB plus 20 times the archive. For the honest archive of
  // about 64 KiB that is some 17 MiB, far below the 64 MiB it declares. The lying one declares 1
  // MiB, gets past that check and is caught while it unpacks.
  const auto budget = [&](const Bytes& zip, std::uint64_t cap) {
    return fmt::format("archive of {} bytes would unpack to more than {} bytes; refusing it as a zip bomb",
                       zip.size(), cap);
  };
  const Row rows[] = {
      // Refused by what it declares, before anything is written.
      {"honest", honest, {}, budget(honest, (16u << 20) + 20 * honest.size())},
      {"capped", honest, ImportLimits{.max_total_bytes = 64 * 1024}, budget(honest, 64 * 1024)},
      // Declaring one MiB, refused as soon as it holds more.
      {"lying", lying, {}, "archive entry `zeros` holds more than the 1048576 bytes it declares"},
  };
  for (const Row& row : rows) {
    fs::path dest = scratch_.path() / "bomb" / row.what;
    auto refused = import_project(row.archive, dest, row.limits);
    ASSERT_FALSE(refused) << row.what;
    EXPECT_EQ(refused.error().error.to_string(), row.error) << row.what;
    EXPECT_EQ(refused.error().fault, ImportFault::archive) << row.what;
    // This holds for the lying archive too: what was unpacked before the refusal does not remain
    // as a file.
    EXPECT_FALSE(fs::exists(dest / "zeros")) << row.what;
  }

  zip::ZipWriter flood;
  // Eleven empty entries against a limit of ten, so their number alone gets them refused and not
  // their size.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(flood.add_file(fmt::format("f{}", i), "", zip::ZipMethod::stored));
  auto flooded = import_project(*std::move(flood).finish(), scratch_.path() / "flood", ImportLimits{.max_entries = 10});
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().error.to_string(), "archive has more than 10 entries");

  // A symbolic link entry as Info-ZIP writes it: mode 120777, the target as data.
  std::string out = run_python(scratch_.path(),
                               "import zipfile,sys\n"
                               "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                               "i=zipfile.ZipInfo('evil')\n"
                               "i.create_system=3\n"
                               "i.external_attr=0o120777<<16\n"
                               "z.writestr(i,'/etc')\n"
                               "z.writestr('evil/passwd','x')\n"
                               "z.close()\n",
                               (scratch_.path() / "link.zip").string());
  ASSERT_EQ(out, "");
  // If the link were made, the second entry, `evil/passwd`, would be written through it into the
  // folder it points to. The refusal therefore has to come before the link exists.
  auto linked = import_project(read_bytes(scratch_.path() / "link.zip"), scratch_.path() / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().error.to_string(), "archive entry is a symbolic link: evil");
  EXPECT_EQ(linked.error().fault, ImportFault::archive);
  EXPECT_FALSE(fs::exists(scratch_.path() / "link" / "evil"));
}

TEST_F(ArchiveTest, ZipFilesKeepsOrderAndNames) {
  auto empty = zip_files({});
  ASSERT_TRUE(empty);
  write_bytes(scratch_.path() / "e.zip", *empty);
  auto two = zip_files({{"b.png", Bytes{1, 2, 3}}, {"a/page 1.png", Bytes{4}}});
  ASSERT_TRUE(two);
  write_bytes(scratch_.path() / "t.zip", *two);
  std::string out = run_python(scratch_.path(),
                               "import zipfile,sys\n"
                               "for f in sys.argv[1:]:\n"
                               "  z=zipfile.ZipFile(f)\n"
                               "  print([(i.filename, i.compress_type, len(z.read(i))) for i in z.infolist()])\n",
                               (scratch_.path() / "e.zip").string() + " " + (scratch_.path() / "t.zip").string());
  // `infolist` keeps the archive's own order, so `b.png` ahead of `a/page 1.png` shows that
  // nothing was sorted. Even a single byte is deflated, and an empty list gives a file that Python
  // still opens.
  EXPECT_EQ(out, "[]\n[('b.png', 8, 3), ('a/page 1.png', 8, 1)]\n");
}

// Edits, compactions (whose snapshot is written through a temporary folder
// in the project) and new blobs go on while the project is exported: every
// export taken while the project holds still succeeds and opens as a project.
TEST_F(ArchiveTest, ExportsWhileTheProjectIsEditedAreConsistent) {
  fs::path dir = make_project();
  auto project = Project::open(dir);
  ASSERT_TRUE(project) << project.error().to_string();
  std::atomic<bool> stop{false};
  std::vector<std::thread> editors;
  for (int e = 0; e < 2; ++e) {
    // `e` is captured by value because the loop variable changes and ends while the thread still
    // runs.
    editors.emplace_back([&, e] {
      for (int i = 0; !stop; ++i) {
        (void)(*project)->apply(rename_op(fmt::format("edit {} {}", e, i)));
        (void)(*project)->blobs().put(std::string_view(fmt::format("blob {} {}", e, i)));
        // Each editor compacts on every third turn, starting with its first, so the snapshot is
        // replaced and the log emptied while exports go on.
        if (i % 3 == 0) (void)(*project)->compact();
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Only the collecting runs while the project holds still. Packing comes after it, with the
    // editors at work again, so the archive still has to match the moment of collecting.
    auto entries = (*project)->read_unchanged([&] { return collect_project_entries(dir); });
    ASSERT_TRUE(entries) << entries.error().to_string();
    for (const ProjectEntry& entry : *entries) ASSERT_EQ(entry.name.find(".tmp"), std::string::npos) << entry.name;
    auto bytes = pack_project_entries(std::move(*entries));
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    // Each round gets its own folder, as an import refuses one that exists.
    const fs::path dest = scratch_.path() / fmt::format("copy-{}.vlmproj", round);
    ASSERT_TRUE(import_project(*bytes, dest));
    auto copy = Project::open(dest);
    ASSERT_TRUE(copy) << copy.error().to_string();
    const std::string name = (*copy)->scene().project.name;
    // `Renamed` is still the name when a round comes before the first edit.
    EXPECT_TRUE(name == "Renamed" || name.starts_with("edit ")) << name;
  }
  // Set before the joins, because the editors loop until they see it.
  stop = true;
  for (auto& editor : editors) editor.join();
}

// A blob still being written, and anything that vanishes during the walk,
// is no part of the archive.
TEST_F(ArchiveTest, UnfinishedBlobsAreLeftOut) {
  fs::path dir = make_project();
  const std::string shard = blob_.substr(0, 2);
  write_text(dir / "blobs" / shard / ".tmp-12345678-1", "half a blob");
  auto entries = collect_project_entries(dir);
  ASSERT_TRUE(entries) << entries.error().to_string();
  std::vector<std::string> names;
  for (const ProjectEntry& entry : *entries) names.push_back(entry.name);
  std::ranges::sort(names);
  // Folders carry no trailing slash in the collected names, unlike in the finished archive.
  // Besides the temporary blob, `cache`, `x/cache` and `.lock` are missing from the list.
  EXPECT_EQ(names, (std::vector<std::string>{"Cache", "blobs", "blobs/" + shard, "blobs/" + shard + "/" + blob_.substr(2),
                                             "history.log", "project.toml", "scene.bin", "x"}));

  // An archive that carries one anyway unpacks without it, so that its
  // project exports again to the same files.
  const Bytes kept{3};
  // `kept` is one byte of value 3, not three bytes, since braces list the contents. Its entry
  // needs the true hash as its name, or the import would not keep it.
  const std::string ref = hash_of(kept);
  const std::string kept_name = "blobs/" + ref.substr(0, 2) + "/" + ref.substr(2);
  auto archive = zip_files({{"blobs/ab/.tmp-1", Bytes{1}}, {"blobs/.tmp-2", Bytes{2}}, {kept_name, kept}});
  ASSERT_TRUE(archive) << archive.error().to_string();
  const fs::path dest = scratch_.path() / "carried.vlmproj";
  // The archive has no project.toml, and the import does not ask for one.
  auto imported = import_project(*archive, dest);
  ASSERT_TRUE(imported) << imported.error().error.to_string();
  EXPECT_FALSE(fs::exists(dest / "blobs" / "ab" / ".tmp-1"));
  EXPECT_FALSE(fs::exists(dest / "blobs" / ".tmp-2"));
  EXPECT_TRUE(fs::exists(dest / kept_name));
}

// The blob store trusts the name of a blob file, so an archive may bring a
// blob only under the hash of its own bytes: a file named by a hash whose
// bytes are another image's is refused. A file among the blobs that no hash
// names (a file manager's ".DS_Store") is no blob: it is left out, and the
// log names it.
TEST_F(ArchiveTest, BlobsUnpackOnlyUnderTheHashOfTheirBytes) {
  const Bytes genuine{'g', 'e', 'n', 'u', 'i', 'n', 'e'};
  const Bytes planted{'p', 'l', 'a', 'n', 't', 'e', 'd'};
  const std::string ref = hash_of(genuine);
  const std::string name = "blobs/" + ref.substr(0, 2) + "/" + ref.substr(2);
  std::string upper = ref;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // Marks a row whose import succeeds without the entry; other text that is not empty is the
  // expected error.
  const std::string kLeftOut = "left out";
  struct Row {
    std::string what;
    std::string entry;  // as the archive names it
    Bytes bytes;
    std::string outcome;  // empty: imported, under the entry's name; `kLeftOut`; else the error
    std::string left_out = {};  // the name the log gives a left-out entry
  };
  const std::string upper_name = "blobs/" + upper.substr(0, 2) + "/" + upper.substr(2);
  // Names are judged after their separators are normalised, so backslashes give the same results
  // and the error shows forward slashes. A blob's place is two lower-case hex characters, a slash
  // and the rest of the hash. A short, upper-case, unsharded or deeper name is left out with a
  // warning even when the bytes are right; only a well-formed name over other bytes refuses the
  // whole archive.
  const Row rows[] = {
      {"its own bytes", name, genuine, ""},
      {"Windows separators", "blobs\\" + ref.substr(0, 2) + "\\" + ref.substr(2), genuine, ""},
      {"other bytes", name, planted,
       fmt::format("archive entry `{}` does not hold the blob it names: its bytes hash to {}", name, hash_of(planted))},
      {"other bytes, Windows separators", "blobs\\" + ref.substr(0, 2) + "\\" + ref.substr(2), planted,
       fmt::format("archive entry `{}` does not hold the blob it names: its bytes hash to {}", name, hash_of(planted))},
      {"a file manager's file", "blobs/.DS_Store", genuine, kLeftOut, "blobs/.DS_Store"},
      {"a file manager's file in a shard", "blobs/ab/Thumbs.db", genuine, kLeftOut, "blobs/ab/Thumbs.db"},
      {"hash too short", "blobs/ab/cd", genuine, kLeftOut, "blobs/ab/cd"},
      {"upper-case hash", upper_name, genuine, kLeftOut, upper_name},
      {"no shard", "blobs/" + ref, genuine, kLeftOut, "blobs/" + ref},
      {"one level too deep", name + "/x", genuine, kLeftOut, name + "/x"},
      {"a folder under the hash", name + "/", {}, kLeftOut, name},
      {"a folder beside the shards", "blobs/.Trashes/", {}, kLeftOut, "blobs/.Trashes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto archive = zip_files({{"project.toml", Bytes{'x'}}, {row.entry, row.bytes}});
    ASSERT_TRUE(archive) << archive.error().to_string();
    const fs::path dest = scratch_.path() / "blobs" / row.what;
    // A new sink for each row, so that the records counted below belong to this import alone.
    auto sink = std::make_shared<log::CaptureSink>();
    log::SinkGuard capture(sink);
    auto imported = import_project(*archive, dest);
    if (row.outcome.empty()) {
      ASSERT_TRUE(imported) << imported.error().error.to_string();
      EXPECT_EQ(read_bytes(dest / name), genuine);
      // With nothing left out, nothing is logged.
      EXPECT_TRUE(sink->records().empty()) << sink->all_text();
      continue;
    }
    if (row.outcome == kLeftOut) {
      ASSERT_TRUE(imported) << imported.error().error.to_string();
      EXPECT_TRUE(fs::exists(dest / "project.toml"));
      EXPECT_FALSE(fs::exists(dest / row.left_out));
      // Matters for the rows at or below the hash's own path: neither a folder of that name nor
      // one made to hold `x` may take the place of the blob file.
      EXPECT_FALSE(fs::exists(dest / name));
      auto records = sink->records();
      ASSERT_EQ(records.size(), 1u) << sink->all_text();
      EXPECT_EQ(records[0].level, log::Level::warn);
      EXPECT_EQ(records[0].message, "left out files among the blobs that are not named by a hash");
      EXPECT_NE(sink->all_text().find("entries=" + row.left_out), std::string::npos) << sink->all_text();
      continue;
    }
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().error.to_string(), row.outcome);
    EXPECT_EQ(imported.error().fault, ImportFault::archive);
    // No file may stay under this name after the refusal, since the store goes by the name and
    // would serve the wrong bytes.
    EXPECT_FALSE(fs::exists(dest / name));
  }
}

// A project folder where a file manager left its files among the blobs
// exports them too; the archive imports and opens as the same project,
// without them, and one log record names them all (the first few by name).
TEST_F(ArchiveTest, AProjectWithStrayFilesAmongItsBlobsImports) {
  fs::path dir = make_project();
  const std::string shard = blob_.substr(0, 2);
  write_text(dir / "blobs" / ".DS_Store", "finder");
  write_text(dir / "blobs" / shard / "Thumbs.db", "explorer");
  // With the two files above this makes 42 strays, more than the log record lists by name.
  for (int i = 0; i < 40; ++i) write_text(dir / "blobs" / fmt::format("._page{:02}.png", i), "resource fork");
  auto bytes = export_project(dir);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  fs::path dest = scratch_.path() / "strays.vlmproj";
  // Installed after the export, so that only what the import logs is counted.
  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard capture(sink);
  auto imported = import_project(*bytes, dest);
  ASSERT_TRUE(imported) << imported.error().error.to_string();
  EXPECT_FALSE(fs::exists(dest / "blobs" / ".DS_Store"));
  EXPECT_FALSE(fs::exists(dest / "blobs" / shard / "Thumbs.db"));
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u) << sink->all_text();
  const std::string line = records[0].format_line();
  // The count covers all the strays, listed or not. The 32 names have 31 commas between them, so
  // no other field of the line may contain one, and 42 - 32 leaves the 10 more.
  EXPECT_NE(line.find("count=42"), std::string::npos) << line;
  // The first 32 by name, in the archive's order, then the count of the rest.
  EXPECT_EQ(std::ranges::count(line, ','), 31) << line;
  // The folder walk has no fixed order, so a stray of any of the three kinds can be the last one
  // listed.
  EXPECT_TRUE(line.ends_with(".png and 10 more") || line.ends_with("DS_Store and 10 more") ||
              line.ends_with("Thumbs.db and 10 more"))
      << line;
  auto project = Project::open(dest);
  ASSERT_TRUE(project) << project.error().to_string();
  EXPECT_EQ((*project)->scene(), scene_);
  // The real blob shares its folder with `Thumbs.db`, so leaving out the stray must not cost its
  // neighbour.
  EXPECT_EQ(*(*project)->blobs().read(blob_), store::Bytes(std::string_view("blob content").begin(),
                                                           std::string_view("blob content").end()));
}

}  // namespace
}  // namespace velumi::app::archive
