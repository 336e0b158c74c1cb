#pragma once
// The local Hugging Face model cache (the folder "huggingface" inside the data
// root's "models"), in the hub's standard layout, per repository:
//
//   models--owner--name/refs/main                  the commit of "main", no line end
//   models--owner--name/snapshots/<commit>/<file>  the file (a link into blobs)
//   models--owner--name/blobs/<entity tag>         the file's content
//
// `find_cached_hf_file` is the lookup that decides whether a model file is
// installed: it reads the ref and checks the snapshot entry, never the
// network. Every text that becomes a path component is checked first: entity
// tags and commit hashes (read from disk or a server) may not hold "/", "\",
// ":" or be "." or ".."; repository identifiers and file names may not climb
// out of the cache.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::runtime {

// data root/"models"/"huggingface".
std::filesystem::path hf_model_cache_dir(const std::filesystem::path& data_root);

// A commit hash or entity tag that may name one path component.
Result<void> check_hf_cache_component(std::string_view text, std::string_view what);
// "owner/name": non-empty segments without "\", ":", "." or "..".
Result<void> check_hf_repository_id(std::string_view repository);
// A relative path inside the repository ("model.safetensors", "unet/config.json").
Result<void> check_hf_file_name(std::string_view file_name);

// "models--owner--name" under the cache.
Result<std::filesystem::path> hf_repository_dir(const std::filesystem::path& cache_dir, std::string_view repository);
Result<std::filesystem::path> hf_ref_path(const std::filesystem::path& cache_dir, std::string_view repository);
Result<std::filesystem::path> hf_blob_path(const std::filesystem::path& cache_dir, std::string_view repository,
                                           std::string_view entity_tag);
Result<std::filesystem::path> hf_snapshot_dir(const std::filesystem::path& cache_dir, std::string_view repository,
                                              std::string_view commit);
Result<std::filesystem::path> hf_snapshot_path(const std::filesystem::path& cache_dir, std::string_view repository,
                                               std::string_view commit, std::string_view file_name);

// The snapshot entry of `file_name` under the commit that refs/main names,
// when the ref can be read and the entry exists (following links: a broken
// link counts as absent). A ref whose text is not a valid path component
// counts as no ref.
std::optional<std::filesystem::path> find_cached_hf_file(const std::filesystem::path& cache_dir,
                                                         std::string_view repository, std::string_view file_name);

// Whether `find_cached_hf_file` finds the file: the installed check of model packages.
bool is_hf_file_installed(const std::filesystem::path& cache_dir, std::string_view repository,
                          std::string_view file_name);

}  // namespace velumi::runtime
