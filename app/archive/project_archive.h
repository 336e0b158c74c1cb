#pragma once
// A project travels as one zip file (offered with the extension ".vlm"):
// the project directory packed whole but for its "cache" and ".lock", blobs
// stored (they are compressed images already), everything else deflated.
// Importing unpacks such an archive into a new directory, which then opens
// as the same project.
//
// Archives come from outside, so the import keeps every entry inside the
// destination (see safe_path.h), refuses symbolic links, and caps the
// number of entries and the bytes unpacked. A project's blobs are stored,
// so its archive unpacks to little more than its own size: an archive that
// would unpack to many times its size is a zip bomb. It is refused before
// anything is written when the sizes it declares say so, and as soon as an
// entry grows past its declared size when they lie. A blob is unpacked only
// under the hash of its own bytes (see blob_entries.h): an archive naming a
// blob by another image's hash is refused, naming the entry, while a file
// there that no hash names (".DS_Store") is left out and named in the log.
//
// Nothing here knows scenes: the exporting caller compacts the project
// first, the importing caller opens the result as a project.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace velumi::app::archive {

using Bytes = std::vector<std::uint8_t>;

struct ImportLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_total_bytes = 16ull << 30;  // 16 GiB unpacked
  // Unpacked bytes allowed: this many per byte of archive, plus the
  // allowance (a small project's deflated snapshot may well grow 20-fold).
  std::uint64_t max_expansion = 20;
  std::uint64_t expansion_allowance = 16ull << 20;
};

// True when a component of `relative` is "cache" or ".lock" (exact case).
bool is_excluded(const std::filesystem::path& relative);

// One entry of a project's archive, as the walk of its directory found it.
struct ProjectEntry {
  std::string name;  // relative to the project directory, components joined by "/"
  bool directory = false;
  std::filesystem::path path;
  // Every file but a blob is read during the walk; blobs never change once
  // written, so they are read when packed.
  std::optional<Bytes> content;
};

// The walk of an export: what the archive of `dir` will hold, every file
// but the blobs read. Run it while the project does not change (see
// `Project::read_unchanged`) so that the set is consistent; an entry that
// vanishes during the walk (a writer's temporary file) is left out, and so
// is a blob still being written.
Result<std::vector<ProjectEntry>> collect_project_entries(const std::filesystem::path& dir);
// The archive of collected entries, the blobs read now.
Result<Bytes> pack_project_entries(std::vector<ProjectEntry> entries);

// The archive of the project directory `dir`; the directory is only read.
Result<Bytes> export_project(const std::filesystem::path& dir);

// Whose fault a failed import is: the archive's (not a zip, an entry that
// may not be unpacked, a blob whose bytes are not its name's, more than the
// limits allow, unpacked files that do not open as a project) or the
// store's (the files could not be written).
enum class ImportFault : std::uint8_t { archive, store };
struct ImportFailure {
  ImportFault fault;
  Error error;
};

// Unpacks `archive` into `destination`, which must not exist yet, and
// returns it. A failed import leaves what it unpacked so far.
std::expected<std::filesystem::path, ImportFailure> import_project(std::span<const std::uint8_t> archive,
                                                                   const std::filesystem::path& destination,
                                                                   const ImportLimits& limits = {});

// One deflated entry per pair, named exactly as given, in list order.
Result<Bytes> zip_files(const std::vector<std::pair<std::string, Bytes>>& files);

}  // namespace velumi::app::archive
