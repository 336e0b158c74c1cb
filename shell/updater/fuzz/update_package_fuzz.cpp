// Fuzz target: arbitrary bytes unpacked as an update package. The package
// is signed, but its unpacking is bounded all the same: nothing may crash
// or hang, and what it leaves in its private folder is at most the one
// plain file `velumi`, within the bound.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/fuzz/require.h"
#include "base/fuzz/scratch_directory.h"
#include "shell/updater/package_unpacking.h"

namespace {

namespace fs = std::filesystem;
using velumi::fuzz::require;

constexpr std::uint64_t kBound = std::uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& folder = velumi::fuzz::scratch_directory("update-package");
  const fs::path output = folder / velumi::shell::kPackagedExecutable;
  auto unpacked = velumi::shell::unpack_packaged_executable(std::as_bytes(std::span(data, size)), output, kBound);
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    require(entry.path() == output && fs::is_regular_file(entry.symlink_status()));
    require(fs::file_size(entry.path()) <= kBound);
  }
  require(!unpacked || fs::exists(output));
  fs::remove(output);
  return 0;
}
