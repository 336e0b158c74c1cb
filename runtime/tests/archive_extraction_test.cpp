/*
 * Builds small zip and tar.gz archives on disk, has extract_archive unpack them, and compares what
 * lands in the output directory with a set of name=content strings. Each extraction test writes
 * into a ScratchDir of its own, so no state passes between tests. The archives hold what an
 * extractor has to sort out: the same name at several depths, paths that climb, links listed
 * before their targets, and files nobody asked for. The name and depth helpers are also called
 * directly, where a wrong answer is easier to place than in a whole extraction.
 */
#include "runtime/downloads/archive_extraction.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "base/tests/scratch_dir.h"
#include "runtime/tests/download_test_support.h"

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

// One archive member. The kind is chosen in make_archive: directory wins, then a non-empty
// link_target, and anything else is a regular file.
struct Entry {
  std::string path;
  std::string content;            // for files
  std::string link_target = {};   // a symbolic link when set
  bool directory = false;
};

// Writes a zip or a gzip-compressed tar with libarchive.
fs::path make_archive(const fs::path& path, ArchiveKind kind, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (kind == ArchiveKind::zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    // Restricted pax writes plain ustar headers and adds pax extensions only for entries that need
    // them.
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_filename(a, path.c_str());
  // Members are written in the order given, and the tests rely on that: first of two equal depths,
  // link before target.
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0644);
    if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (!e.link_target.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link_target.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      // The size has to be known before the header is written, because a tar header precedes its
      // data and libarchive takes no more data than the header declares.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive, which for a zip is the central directory, so it must
  // come before anything reads the file.
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

// Looks at one level only, which suits a flat output directory. A set makes the result independent
// of directory order, and putting the content beside the name shows which of several same-named
// members won.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string() + "=" + read_file(entry.path()));
  return names;
}

// Wanted names match without regard to case, but files keep the spelling of their member.
// CUDART.dll comes first and is written; cudart.dll at the top is shallower, so it is written as
// well, and both stay because their names differ in case. The second nvrtc.dll is no shallower
// than the first and is dropped.
TEST(ArchiveExtraction, TakesWantedFilesFlatPreferringTheShallowest) {
  for (ArchiveKind kind : {ArchiveKind::zip, ArchiveKind::tar_gz}) {
    ScratchDir dir;
    fs::path archive = make_archive(dir.path() / "a", kind,
                                    {{"pkg/", "", "", true},
                                     {"pkg/deep/bin/CUDART.dll", "deep"},
                                     {"cudart.dll", "top"},
                                     {"pkg/lib/nvrtc.dll", "nvrtc"},
                                     {"pkg/lib/nvrtc.dll", "second at the same depth"},
                                     {"../../escape/cublas.dll", "climbed"},
                                     {"pkg/readme.txt", "no"}});
    fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const std::vector<std::string> wanted{"cudart.dll", "NVRTC.DLL", "cublas.dll"};
    ASSERT_TRUE(extract_archive(archive, out, kind, std::span<const std::string>(wanted)));
    EXPECT_EQ(listing(out), (std::set<std::string>{"CUDART.dll=deep", "cudart.dll=top", "nvrtc.dll=nvrtc",
                                                   "cublas.dll=climbed"}))
        << (kind == ArchiveKind::zip ? "zip" : "tar");
    // Seen from out, ../../escape is a sibling of the scratch directory, so that is where a path
    // used as it stands would have landed.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
  }
}

// With no list a built-in rule on library suffixes decides, and its .so match is case-sensitive.
// An empty list is different from no list: it wants nothing.
TEST(ArchiveExtraction, NameFilterAndDepthRule) {
  EXPECT_TRUE(is_wanted_file("libggml.so", std::nullopt));
  EXPECT_TRUE(is_wanted_file("libllama.so.0.1", std::nullopt));
  EXPECT_TRUE(is_wanted_file("ggml.dll", std::nullopt));
  EXPECT_FALSE(is_wanted_file("libggml.SO", std::nullopt));
  EXPECT_FALSE(is_wanted_file("LICENSE", std::nullopt));
  const std::vector<std::string> none;
  EXPECT_FALSE(is_wanted_file("a.dll", std::span<const std::string>(none)));

  // The map carries the least depth seen per name, ignoring case, so the order of these calls
  // matters. Depths run 2, 1, 1, 0: backslashes separate too, "." and empty parts do not count,
  // and an equal depth is refused.
  std::unordered_map<std::string, std::size_t> seen;
  EXPECT_TRUE(prefer_shallowest_entry(seen, "A.dll", "x/y/A.dll"));
  EXPECT_TRUE(prefer_shallowest_entry(seen, "a.dll", ".\\x\\a.dll"));
  EXPECT_FALSE(prefer_shallowest_entry(seen, "a.DLL", "z/a.DLL"));
  EXPECT_TRUE(prefer_shallowest_entry(seen, "a.dll", "././/a.dll"));
  EXPECT_EQ(entry_file_name("a/b/./"), "b");
  EXPECT_EQ(entry_file_name("a/.."), "");
  EXPECT_EQ(entry_file_name("C:"), "");
}

// The links form a chain, libllama.so to libllama.so.1 to libllama.so.1.2, and precede the real
// file, so they can't be resolved as they are read. For libggml.so only the last part of the
// target counts; the "elsewhere" directory is ignored.
TEST(ArchiveExtraction, TarLinksBecomeFilesOnceTheirTargetsExist) {
  ScratchDir dir;
  fs::path archive = make_archive(dir.path() / "a.tar.gz", ArchiveKind::tar_gz,
                                  {{"lib/libllama.so", "", "libllama.so.1"},
                                   {"lib/libllama.so.1", "", "libllama.so.1.2"},
                                   {"lib/libllama.so.1.2", "real"},
                                   {"lib/libggml.so", "", "../elsewhere/libggml.so.9"},
                                   {"lib/libggml.so.9", "ggml"}});
  fs::path out = dir.path() / "out";
  fs::create_directories(out);
  ASSERT_TRUE(extract_archive(archive, out, ArchiveKind::tar_gz, std::nullopt));
  EXPECT_EQ(listing(out), (std::set<std::string>{"libllama.so=real", "libllama.so.1=real", "libllama.so.1.2=real",
                                                 "libggml.so=ggml", "libggml.so.9=ggml"}));
  EXPECT_FALSE(fs::is_symlink(out / "libllama.so"));

  // The target is in no member, so the alias can never be resolved, and that fails the whole
  // extraction instead of leaving the library out.
  fs::path broken = make_archive(dir.path() / "b.tar.gz", ArchiveKind::tar_gz,
                                 {{"libx.so", "", "libx.so.1"}, {"README", "no"}});
  fs::path out2 = dir.path() / "out2";
  fs::create_directories(out2);
  auto failed = extract_archive(broken, out2, ArchiveKind::tar_gz, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            fmt::format("unresolvable aliases: {} -> {}", (out2 / "libx.so").string(), (out2 / "libx.so.1").string()));
}

TEST(ArchiveExtraction, ReportsMissingAndBrokenArchives) {
  ScratchDir dir;
  auto missing = extract_archive(dir.path() / "none.zip", dir.path(), ArchiveKind::zip, std::nullopt);
  EXPECT_EQ(missing.error().message(), fmt::format("failed to open `{}`", (dir.path() / "none.zip").string()));
  std::ofstream(dir.path() / "junk.zip") << "not an archive at all";
  auto junk = extract_archive(dir.path() / "junk.zip", dir.path(), ArchiveKind::zip, std::nullopt);
  EXPECT_EQ(junk.error().message(), fmt::format("failed to read zip `{}`", (dir.path() / "junk.zip").string()));
  // The same junk read as a tar. Only the start of the message is compared here.
  auto tar = extract_archive(dir.path() / "junk.zip", dir.path(), ArchiveKind::tar_gz, std::nullopt);
  ASSERT_FALSE(tar);
  EXPECT_TRUE(tar.error().message().starts_with("failed to read tar")) << tar.error().to_string();
}

}  // namespace
}  // namespace velumi::runtime
