// Fuzz target: any bytes imported as a project archive (".vlm"), through
// the zip reader. Nothing may crash, and:
//  - every entry name the import keeps is a plain relative path, and
//    nothing lands beside the destination (it lies a few levels down in a
//    private folder that must hold nothing else afterwards);
//  - no symbolic link is made, and the bytes unpacked stay within the
//    limits' budget;
//  - every file among the blobs is named by the hash of its bytes;
//  - an imported project opens (its snapshot read, its log replayed) in
//    memory proportionate to it, and exports to an archive that imports to
//    the same files, "cache" and ".lock" left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <system_error>

#include "app/archive/blob_entries.h"
#include "app/archive/project_archive.h"
#include "app/archive/safe_path.h"
#include "app/store/history.h"
#include "app/store/snapshot_file.h"
#include "base/fs/read_file.h"
#include "base/fuzz/require.h"
#include "base/fuzz/scratch_directory.h"
#include "base/log/log.h"
#include "base/zip/zip_reader.h"

namespace {

namespace archive = velumi::app::archive;
namespace fs = std::filesystem;

using velumi::fuzz::require;

// The limits of the application but for fewer entries, so that the fuzzer
// meets them and stays quick.
constexpr archive::ImportLimits kLimits{.max_entries = 512};

struct Sandbox {
  fs::path root;
  fs::path destination;
  fs::path copy;  // where the exported archive is imported again
};

const Sandbox& sandbox() {
  // Three levels down: a name that climbs out of the destination lands in
  // the sandbox, where the check below sees it.
  static const Sandbox box = [] {
    const fs::path& root = velumi::fuzz::scratch_directory("archive-fuzz");
    return Sandbox{root, root / "a" / "b" / "c" / "project", root / "copy"};
  }();
  return box;
}

// Every regular file under `dir` by its relative name, with its bytes;
// aborts on a symbolic link.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    require(!fs::is_symlink(status));
    if (!fs::is_regular_file(status)) continue;
    auto bytes = velumi::read_file(it->path());
    require(bytes.has_value());
    files.emplace(it->path().lexically_relative(dir).string(),
                  std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return files;
}

// The names the import may keep: relative, no "." or ".." left, and
// the same when read again.
void check_entry_names(std::span<const std::uint8_t> bytes) {
  auto reader = velumi::zip::ZipReader::open(bytes);
  if (!reader) return;
  for (int i = 0; i < 2 * static_cast<int>(kLimits.max_entries); ++i) {
    auto next = reader->next();
    if (!next || !*next) return;
    auto safe = archive::safe_relative_path((*next)->name);
    if (!safe || safe->empty()) continue;
    require(archive::safe_relative_path(*safe) == safe);  // reads as itself again
    const fs::path path(*safe);
    require(path.is_relative());
    for (const fs::path& component : path) require(component != ".." && component != "." && !component.empty());
  }
}

bool excluded(const std::string& name) { return archive::is_excluded(fs::path(name)); }

// What opening the project reads: the snapshot, then the log over it.
void open_project(const fs::path& dir) {
  velumi::core::Scene scene;
  std::uint64_t seq = 0;
  if (fs::exists(dir / "scene.bin")) {
    auto snapshot = velumi::app::store::read_snapshot(dir / "scene.bin");
    if (!snapshot) return;
    scene = std::move(snapshot->scene);
    seq = snapshot->seq;
  }
  (void)velumi::app::store::History::replay(dir / "history.log", seq, scene);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velumi::log::set_stderr_enabled(false);  // a damaged log is warned about on every run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& box = sandbox();
  const std::span<const std::uint8_t> bytes(data, size);
  check_entry_names(bytes);

  auto imported = archive::import_project(bytes, box.destination, kLimits);

  // Nothing but the destination's own folders beside it.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(box.root)) {
    const fs::path relative = entry.path().lexically_relative(box.destination);
    const bool inside = !relative.empty() && *relative.begin() != "..";
    const bool above = box.destination.string().starts_with(entry.path().string() + "/");
    require(inside || above);
  }
  const auto files = files_under(box.destination);
  std::uint64_t unpacked = 0;
  for (const auto& [name, content] : files) unpacked += content.size();
  require(unpacked <= kLimits.expansion_allowance + kLimits.max_expansion * size);
  for (const auto& [name, content] : files) {
    if (!archive::is_blob_entry(name)) continue;
    const auto ref = archive::blob_entry_ref(name);
    require(ref.has_value() && *ref == velumi::to_hex(velumi::blake3(content)));
  }

  if (imported) {
    open_project(box.destination);
    auto exported = archive::export_project(box.destination);
    require(exported.has_value());
    // Deflated again, a file may shrink more than the import allows.
    const archive::ImportLimits generous{.max_entries = kLimits.max_entries, .max_expansion = kLimits.max_total_bytes};
    require(archive::import_project(*exported, box.copy, generous).has_value());
    auto expected = files;
    std::erase_if(expected, [](const auto& file) { return excluded(file.first); });
    require(files_under(box.copy) == expected);
  }
  fs::remove_all(box.root / "a");
  fs::remove_all(box.copy);
  return 0;
}
