/*
 * Checks how a ROCm folder is chosen for ZLUDA. HIP_PATH is taken first if it holds the HIP
 * library; after it come the fixed folders in list order, skipping those that others may write to.
 * The tests build small imitation SDK folders and change their modes between calls.
 */
#include "runtime/zluda/hip_sdk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/tests/scratch_dir.h"
#include "runtime/runtime_manager.h"

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;

// Makes an SDK folder with an empty file as its library, or with none if library is null. The
// modes are set outright, so the umask of the run does not decide the outcome.
fs::path sdk(const fs::path& dir, const char* library) {
  fs::create_directories(dir / "lib");
  if (library) std::ofstream(dir / "lib" / library) << "";
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "lib").c_str(), 0755);
  return dir;
}

TEST(HipSdk, HipPathFirstThenOnlyFoldersNobodyElseMayWrite) {
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path empty = sdk(dir.path() / "empty", nullptr);
  const fs::path six = sdk(dir.path() / "rocm-6.2.0", "libamdhip64.so.6");
  const fs::path seven = sdk(dir.path() / "rocm-7.1.0", "libamdhip64.so.7");
  EXPECT_FALSE(zluda::find_hip_runtime_library(empty));
  EXPECT_TRUE(zluda::find_hip_runtime_library(six));

  const std::vector<fs::path> fixed{empty, six, seven};
  EXPECT_EQ(zluda::find_hip_sdk(seven, fixed), seven) << "HIP_PATH wins";
  // The folders belong to whoever runs the test, and a fixed folder is accepted only when that is
  // root. For other users the same search finds nothing.
  EXPECT_EQ(zluda::find_hip_sdk(empty, fixed), (::geteuid() == 0 ? std::optional(six) : std::nullopt))
      << "a HIP_PATH without the runtime does not stop the search";
  EXPECT_EQ(zluda::find_hip_sdk(std::nullopt, std::vector<fs::path>{empty}), std::nullopt);

  // A fixed folder that others may write to (or whose "lib" they may) is skipped.
  ::chmod(six.c_str(), 0777);
  EXPECT_EQ(zluda::find_hip_sdk(std::nullopt, fixed), (::geteuid() == 0 ? std::optional(seven) : std::nullopt));
  ::chmod(six.c_str(), 0755);
  ::chmod((six / "lib").c_str(), 0777);
  EXPECT_EQ(zluda::find_hip_sdk(std::nullopt, fixed), (::geteuid() == 0 ? std::optional(seven) : std::nullopt));
  // HIP_PATH is the user's own choice and is taken as it is.
  EXPECT_EQ(zluda::find_hip_sdk(six, fixed), six);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  for (const fs::path& candidate : zluda::hip_sdk_candidates()) EXPECT_EQ(candidate.string().rfind("/opt/rocm", 0), 0u);
}

TEST(HipSdk, TheCpuSwitchTurnsZludaOff) {
  ScratchDir dir;
  auto runtime = *build_runtime_manager(dir.path(), true, HttpSettings{});
  EXPECT_FALSE(zluda::is_enabled(*runtime));
}

}  // namespace
}  // namespace velumi::runtime
