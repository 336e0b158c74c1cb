/*
 * Builds paths inside the model cache from repository, commit, tag and file texts, and looks files
 * up there without changing anything on disk. The builders stack: a snapshot file path builds on
 * the snapshot directory, which builds on the repository directory, and each level checks the text
 * it adds. Their errors travel up to the caller, except in `find_cached_hf_file`, which turns them
 * into an empty result.
 */
#include "runtime/hf_cache.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/log/log.h"
#include "base/text/excerpt.h"

namespace velumi::runtime {
namespace {

bool is_dot_name(std::string_view segment) { return segment == "." || segment == ".."; }

Result<void> check_path_segment(std::string_view segment, std::string_view text, std::string_view what) {
  if (segment.empty() || is_dot_name(segment)) return fail("invalid {} `{}`", what, quoted_excerpt(text));
  // Backslash and colon separate paths or mark drives on Windows, and a zero character would end
  // the path early in C calls. The error quotes the whole text, not just the bad segment.
  for (char c : segment)
    if (c == '\\' || c == ':' || c == '\0') return fail("invalid {} `{}`", what, quoted_excerpt(text));
  return {};
}

// Checks every "/"-separated segment of `text`.
Result<void> check_path_segments(std::string_view text, std::string_view what) {
  if (text.empty()) return fail("invalid {} `{}`", what, quoted_excerpt(text));
  std::string_view rest = text;
  while (true) {
    auto slash = rest.find('/');
    // "unet/config.json" is checked as "unet", then "config.json". A leading, trailing or doubled
    // slash yields an empty segment and is refused. The leading one matters most: appending an
    // absolute path with `/` would discard the cache directory before it.
    VELUMI_TRY(check_path_segment(rest.substr(0, slash), text, what));
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::filesystem::path hf_model_cache_dir(const std::filesystem::path& data_root) {
  return data_root / "models" / "huggingface";
}

Result<void> check_hf_cache_component(std::string_view text, std::string_view what) {
  // `check_path_segment` does not look for "/", as its other caller has already split on it, so a
  // single component needs this test first.
  if (text.find('/') != std::string_view::npos) return fail("invalid {} `{}`", what, quoted_excerpt(text));
  return check_path_segment(text, text, what);
}

Result<void> check_hf_repository_id(std::string_view repository) {
  return check_path_segments(repository, "repository id");
}

Result<void> check_hf_file_name(std::string_view file_name) { return check_path_segments(file_name, "file name"); }

Result<std::filesystem::path> hf_repository_dir(const std::filesystem::path& cache_dir, std::string_view repository) {
  VELUMI_TRY(check_hf_repository_id(repository));
  std::string folder = "models--";
  // Each slash becomes two dashes, so "owner/name" gives the single folder "models--owner--name"
  // instead of a nested one.
  for (char c : repository) {
    if (c == '/')
      folder += "--";
    else
      folder.push_back(c);
  }
  return cache_dir / folder;
}

Result<std::filesystem::path> hf_ref_path(const std::filesystem::path& cache_dir, std::string_view repository) {
  return VELUMI_TRY_VALUE(hf_repository_dir(cache_dir, repository)) / "refs" / "main";
}

Result<std::filesystem::path> hf_blob_path(const std::filesystem::path& cache_dir, std::string_view repository,
                                           std::string_view entity_tag) {
  VELUMI_TRY(check_hf_cache_component(entity_tag, "entity tag"));
  return VELUMI_TRY_VALUE(hf_repository_dir(cache_dir, repository)) / "blobs" / entity_tag;
}

Result<std::filesystem::path> hf_snapshot_dir(const std::filesystem::path& cache_dir, std::string_view repository,
                                              std::string_view commit) {
  VELUMI_TRY(check_hf_cache_component(commit, "commit hash"));
  return VELUMI_TRY_VALUE(hf_repository_dir(cache_dir, repository)) / "snapshots" / commit;
}

Result<std::filesystem::path> hf_snapshot_path(const std::filesystem::path& cache_dir, std::string_view repository,
                                               std::string_view commit, std::string_view file_name) {
  VELUMI_TRY(check_hf_file_name(file_name));
  return VELUMI_TRY_VALUE(hf_snapshot_dir(cache_dir, repository, commit)) / file_name;
}

std::optional<std::filesystem::path> find_cached_hf_file(const std::filesystem::path& cache_dir,
                                                         std::string_view repository, std::string_view file_name) {
  auto ref = hf_ref_path(cache_dir, repository);
  if (!ref) return std::nullopt;
  std::ifstream in(*ref, std::ios::binary);
  if (!in) return std::nullopt;
  // The text is used as it stands, without trimming: a line end in the ref would become part of
  // the folder name and the lookup would miss. An empty ref fails the component check below.
  std::string commit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto path = hf_snapshot_path(cache_dir, repository, commit, file_name);
  if (!path) {
    log::warn("velumi_runtime::hf_cache", "ignoring an unusable HF cache ref",
              {{"ref", ref->string()}, {"error", path.error().to_string()}});
    return std::nullopt;
  }
  std::error_code ec;
  // With `ec` given, `exists` does not throw; an entry that cannot be examined returns false and
  // counts as absent.
  if (!std::filesystem::exists(*path, ec)) return std::nullopt;
  return *path;
}

bool is_hf_file_installed(const std::filesystem::path& cache_dir, std::string_view repository,
                          std::string_view file_name) {
  return find_cached_hf_file(cache_dir, repository, file_name).has_value();
}

}  // namespace velumi::runtime
