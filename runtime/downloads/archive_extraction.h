#pragma once
// Unpacking the libraries of a runtime package from a downloaded archive (a
// release zip, a Python wheel, or a gzip-compressed tar) flat into the
// package directory: only the wanted entries (by name, ignoring ASCII case;
// without a list, every shared library), each under its bare file name;
// among entries of the same name the one nearest the archive root wins. A
// tar symbolic link becomes a hard link (or copy) of the file it names once
// all entries are read. No entry and no link can write or point outside
// the target directory.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error/error.h"

namespace velumi::runtime {

enum class ArchiveKind { zip, tar_gz };

// With a list: the name equals one of it, ignoring ASCII case (an empty
// list wants nothing). Without: the name ends with ".dll", ".so" or
// ".dylib", or holds one of them followed by a dot.
bool is_wanted_file(std::string_view file_name, std::optional<std::span<const std::string>> wanted);

// The depth rule: accepts the entry when no entry of that name (ignoring
// ASCII case) was accepted at the same or a smaller depth.
bool prefer_shallowest_entry(std::unordered_map<std::string, std::size_t>& seen, std::string_view file_name,
                             std::string_view entry_path);

// The last component of an entry path ("/" and "\" separate, "." ignored);
// empty when there is none (a root, "..", ".").
std::string entry_file_name(std::string_view entry_path);

Result<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target_dir,
                             ArchiveKind kind, std::optional<std::span<const std::string>> wanted);

}  // namespace velumi::runtime
