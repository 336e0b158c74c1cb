#pragma once
// SHA-256 digests of files, for downloads whose content is known in advance
// (hub files stored by their SHA-256, pinned runtime archives).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::runtime {

// Lower-case hex digest of the file's bytes.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The file must have the digest `sha256` (lower-case hex). A file that does
// not is removed, so that a staged download is fetched again next time;
// the error names it: "failed to verify `{}`".
Result<void> verify_sha256_file(const std::filesystem::path& path, std::string_view sha256);

// Whether `text` is 64 hex digits (how the hub names files kept in large-file storage).
bool is_sha256_hex(std::string_view text);

}  // namespace velumi::runtime
