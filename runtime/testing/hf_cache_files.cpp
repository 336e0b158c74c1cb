/*
 * Lays out one cached model file on disk, taking the blob, snapshot and ref paths from the cache's
 * own path helpers. The blob is written first, then the link to it, then the ref; the first
 * failure returns an error and leaves earlier steps in place.
 */
#include "runtime/testing/hf_cache_files.h"

#include <fstream>

#include "base/hash/blake3.h"
#include "runtime/hf_cache.h"

namespace velumi::runtime::testing {

Result<std::filesystem::path> add_hf_cache_file(const std::filesystem::path& cache_dir, std::string_view commit,
                                                std::string_view repository, std::string_view file_name,
                                                const std::vector<std::uint8_t>& content) {
  const Blake3Digest digest = blake3(std::as_bytes(std::span(content)));
  const std::string etag = to_hex(digest);
  auto blob = VELUMI_TRY_VALUE(hf_blob_path(cache_dir, repository, etag));
  auto snapshot = VELUMI_TRY_VALUE(hf_snapshot_path(cache_dir, repository, commit, file_name));
  auto ref = VELUMI_TRY_VALUE(hf_ref_path(cache_dir, repository));
  std::error_code ec;
  for (const auto& dir : {blob.parent_path(), snapshot.parent_path(), ref.parent_path()}) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(Error("failed to create `{}`", dir.string()).caused_by(ec.message()));
  }
  {
    // The scope closes the blob before it is linked; `trunc` lets a repeated call rewrite it.
    std::ofstream out(blob, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out) return fail("failed to write `{}`", blob.string());
  }
  // `create_symlink` fails on an existing name, so an older link goes first. Removing it leaves
  // its target alone, and a missing one is no error.
  std::filesystem::remove(snapshot, ec);
  std::filesystem::create_symlink(blob, snapshot, ec);
  if (ec) return fail(Error("failed to link `{}`", snapshot.string()).caused_by(ec.message()));
  std::ofstream ref_out(ref, std::ios::binary | std::ios::trunc);
  // The commit is written bare, without a trailing newline.
  ref_out << commit;
  if (!ref_out) return fail("failed to write `{}`", ref.string());
  return snapshot;
}

}  // namespace velumi::runtime::testing
