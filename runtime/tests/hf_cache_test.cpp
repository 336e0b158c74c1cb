/*
 * Checks how the model cache maps a repository, commit, entity tag and file name to paths, and
 * when a file counts as installed. Each test gets a temporary root of its own and can plant one
 * finished file in it, then changes the ref, the blob or the names and asks the lookup functions
 * again. A lookup goes from the ref to a commit, from the commit to a link in its snapshot folder,
 * and through the link to the blob, so damage at any of these steps has to read as absent.
 */
#include "runtime/hf_cache.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;

class HfCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velumi-hf-cache-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so the pattern must be a writable string
    // and root_ can be taken from it only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    cache_ = hf_model_cache_dir(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // As a download leaves a file: content under blobs, a link in the snapshot, the ref.
  fs::path install(std::string_view repo, std::string_view file, std::string_view commit, std::string_view etag) {
    fs::path blob = *hf_blob_path(cache_, repo, etag);
    write(blob, "content");
    fs::path snapshot = *hf_snapshot_path(cache_, repo, commit, file);
    // The file name may itself hold folders, and create_symlink makes none. It also throws if the
    // link is already there, so a test can install the same file under the same commit only once.
    fs::create_directories(snapshot.parent_path());
    fs::create_symlink(blob, snapshot);
    write(*hf_ref_path(cache_, repo), commit);
    return snapshot;
  }

  fs::path root_;
  fs::path cache_;
};

TEST_F(HfCacheTest, LayoutPaths) {
  EXPECT_EQ(cache_, root_ / "models" / "huggingface");
  EXPECT_EQ(*hf_repository_dir(cache_, "brightfen/comic-text-detector"), cache_ / "models--brightfen--comic-text-detector");
  EXPECT_EQ(*hf_ref_path(cache_, "a/b"), cache_ / "models--a--b" / "refs" / "main");
  EXPECT_EQ(*hf_blob_path(cache_, "a/b", "0123abcd"), cache_ / "models--a--b" / "blobs" / "0123abcd");
  EXPECT_EQ(*hf_snapshot_path(cache_, "a/b", "c0ffee", "unet/config.json"),
            cache_ / "models--a--b" / "snapshots" / "c0ffee" / "unet" / "config.json");
}

TEST_F(HfCacheTest, RefusesTextsThatWouldLeaveTheCache) {
  // Each text is tried as an entity tag and as a commit, because both become a single path
  // component. A file name may hold slashes, so it has a list of its own below.
  for (std::string_view tag : {"", ".", "..", "a/b", "a\\b", "c:d", "../../etc"}) {
    auto blob = hf_blob_path(cache_, "a/b", tag);
    ASSERT_FALSE(blob) << tag;
    EXPECT_EQ(blob.error().to_string(), fmt::format("invalid entity tag `{}`", tag));
    EXPECT_FALSE(hf_snapshot_dir(cache_, "a/b", tag)) << tag;
  }
  for (std::string_view repo : {"", "/a", "a/", "a//b", "../b", "a/..", "a\\b", "C:/x"})
    EXPECT_FALSE(hf_repository_dir(cache_, repo)) << repo;
  for (std::string_view file : {"", "/etc/passwd", "../x", "a/../../x", "a\\b", "d:x"})
    EXPECT_FALSE(hf_snapshot_path(cache_, "a/b", "c0ffee", file)) << file;
}

TEST_F(HfCacheTest, FindsOnlyFilesOfTheReferencedSnapshot) {
  fs::path installed = install("owner/name", "model.safetensors", "c0ffee", "e7a9");
  EXPECT_EQ(find_cached_hf_file(cache_, "owner/name", "model.safetensors"), installed);
  EXPECT_TRUE(is_hf_file_installed(cache_, "owner/name", "model.safetensors"));
  EXPECT_FALSE(is_hf_file_installed(cache_, "owner/name", "config.json"));
  EXPECT_FALSE(is_hf_file_installed(cache_, "owner/other", "model.safetensors"));

  // A file under an older commit is not found once the ref moves on.
  write(*hf_ref_path(cache_, "owner/name"), "beef01");
  EXPECT_FALSE(is_hf_file_installed(cache_, "owner/name", "model.safetensors"));
}

TEST_F(HfCacheTest, DamagedEntriesCountAsAbsent) {
  fs::path installed = install("owner/name", "model.safetensors", "c0ffee", "e7a9");
  fs::path ref = *hf_ref_path(cache_, "owner/name");

  // The ref is read without trimming: a line end belongs to the commit.
  write(ref, "c0ffee\n");
  EXPECT_FALSE(is_hf_file_installed(cache_, "owner/name", "model.safetensors"));

  // A ref that would climb out of the snapshots folder is not followed.
  write(root_ / "models" / "huggingface" / "models--owner--name" / "model.safetensors", "planted");
  // With the ref "..", snapshots/../model.safetensors is the planted file, which does exist; the
  // lookup fails only because the ref's text is refused.
  for (std::string_view bad : {"..", "../..", "x/..", "c:\\"}) {
    write(ref, bad);
    EXPECT_FALSE(find_cached_hf_file(cache_, "owner/name", "model.safetensors")) << bad;
  }

  // A broken link is absent.
  write(ref, "c0ffee");
  fs::remove(*hf_blob_path(cache_, "owner/name", "e7a9"));
  EXPECT_TRUE(fs::is_symlink(installed));
  EXPECT_FALSE(is_hf_file_installed(cache_, "owner/name", "model.safetensors"));

  EXPECT_FALSE(find_cached_hf_file(cache_, "../escape", "model.safetensors"));
}

}  // namespace
}  // namespace velumi::runtime
