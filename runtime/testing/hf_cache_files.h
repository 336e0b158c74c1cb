#pragma once
// Puts files into a Hugging Face model cache as a finished download leaves
// them, for tests that need a model "already downloaded": the content in
// blobs/<entity tag>, an absolute link in snapshots/<commit>/<file>, and
// refs/main naming the commit.
//
//   auto path = VELUMI_TRY_VALUE(add_hf_cache_file(downloads.model_cache_dir(), commit, "org/repo", "m.gguf", bytes));

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace velumi::runtime::testing {

// The entity tag is the content's BLAKE3 digest; returns the snapshot path.
Result<std::filesystem::path> add_hf_cache_file(const std::filesystem::path& cache_dir, std::string_view commit,
                                                std::string_view repository, std::string_view file_name,
                                                const std::vector<std::uint8_t>& content);

}  // namespace velumi::runtime::testing
