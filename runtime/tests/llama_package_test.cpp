#include "runtime/llama/llama_package.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/tests/scratch_dir.h"
#include "runtime/downloads/install_marker.h"
#include "runtime/downloads/sha256_file.h"
#include "runtime/library/runtime_library_loading.h"
#include "runtime/runtime_manager.h"

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;
using llama::LlamaVariant;

TEST(LlamaVariant, TheCudaBuildNeedsCuda131AndNothingAgainstIt) {
  const auto cpu = LlamaVariant::linux_cpu_x64;
  const auto gpu = LlamaVariant::linux_cuda13_x64;
  struct Row {
    const char* name;
    llama::VariantProbe probe;
    LlamaVariant expected;
  };
  const std::vector<Row> rows{
      {"CUDA 13.1 driver", {false, false, true, 13010, true}, gpu},
      {"newer driver", {false, false, true, 13020, true}, gpu},
      {"CUDA 13.0 driver", {false, false, true, 13000, true}, cpu},
      {"CPU-only switch", {false, true, true, 13010, true}, cpu},
      {"ZLUDA applies", {true, false, true, 13010, true}, cpu},
      {"no driver library", {false, false, false, std::nullopt, true}, cpu},
      {"version query fails", {false, false, true, std::nullopt, true}, cpu},
      {"CUDA build not carried", {false, false, true, 13010, false}, cpu},
  };
  for (const Row& row : rows) EXPECT_EQ(llama::choose_variant(row.probe), row.expected) << row.name;
  EXPECT_EQ(llama::variant_name(cpu), "linux-cpu-x64");
  EXPECT_EQ(llama::variant_name(gpu), "linux-cuda13-x64");
  EXPECT_EQ(llama::marker_text(cpu), "llama-nlc-3.22.3-linux-cpu-x64");
}

TEST(LlamaVariant, ThisProgramCarriesTheCpuBuild) {
  ScratchDir dir;
  auto runtime = *build_runtime_manager(dir.path(), false, HttpSettings{});
  EXPECT_EQ(llama::select_variant(*runtime), LlamaVariant::linux_cpu_x64);
  EXPECT_TRUE(llama::is_enabled(*runtime));
  EXPECT_EQ(llama::runtime_dir(*runtime), dir.path() / "runtime" / "llama.cpp" / "nlc-3.22.3" / "linux-cpu-x64");
  EXPECT_TRUE(llama::libraries(LlamaVariant::linux_cuda13_x64).empty());
  const auto listed = llama::libraries(LlamaVariant::linux_cpu_x64);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front().file, "libggml-base.so");
  EXPECT_EQ(listed.back().file, "libmtmd.so");
  for (const auto& library : listed)
    if (library.source == llama::LibrarySource::npm_package) EXPECT_TRUE(is_sha256_hex(library.sha256));
}

// The sources as scripts/setup.sh leaves them, copied so that a test may change them.
class LlamaPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto sources = llama::default_sources();
    ASSERT_TRUE(fs::is_directory(sources.npm_libraries))
        << sources.npm_libraries << " is missing: run scripts/setup.sh (it installs the pinned npm package)";
    ASSERT_TRUE(fs::is_regular_file(sources.mtmd_build / "libmtmd.so"))
        << sources.mtmd_build << " has no libmtmd.so: run scripts/setup.sh (it builds it once)";
    sources_ = {sources_dir_.path() / "npm", sources_dir_.path() / "mtmd"};
    fs::copy(sources.npm_libraries, sources_.npm_libraries);
    fs::copy(sources.mtmd_build, sources_.mtmd_build);
    runtime_ = *build_runtime_manager(root_.path(), false, HttpSettings{});
    dir_ = llama::runtime_dir(*runtime_);
  }

  // A new file in the old one's place: the old one may be loaded in this
  // process, and a loaded library must not be rewritten in place.
  static void overwrite(const fs::path& path, std::string_view text) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << text;
  }

  ScratchDir root_;
  ScratchDir sources_dir_;
  llama::LlamaSources sources_;
  std::shared_ptr<RuntimeManager> runtime_;
  fs::path dir_;
};

TEST_F(LlamaPackageTest, InstallsVerifiedCopiesMarksThemAndLoadsThem) {
  EXPECT_FALSE(*llama::is_installed(*runtime_, sources_));
  auto installed = llama::install(*runtime_, sources_);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_TRUE(marker_matches(dir_, "llama-nlc-3.22.3-linux-cpu-x64"));
  EXPECT_TRUE(*llama::is_installed(*runtime_, sources_));
  for (const auto& library : llama::libraries(LlamaVariant::linux_cpu_x64))
    EXPECT_TRUE(fs::is_regular_file(dir_ / library.file)) << library.file;

  // A second start copies nothing: the files keep their times.
  const auto written = fs::last_write_time(dir_ / "libllama.v0.9.0.so");
  const auto marked = fs::last_write_time(dir_ / ".installed");
  ASSERT_TRUE(llama::install(*runtime_, sources_));
  EXPECT_EQ(fs::last_write_time(dir_ / "libllama.v0.9.0.so"), written);
  EXPECT_EQ(fs::last_write_time(dir_ / ".installed"), marked);

  // The language-model runtime finds the preloaded libraries by name.
  auto llama_library = load_library_checked("libllama.v0.9.0.so");
  ASSERT_TRUE(llama_library) << llama_library.error().to_string();
  EXPECT_EQ(llama_library->loaded_path(), fs::canonical(dir_ / "libllama.v0.9.0.so").string());
  auto mtmd = load_library_checked("libmtmd.so");
  ASSERT_TRUE(mtmd) << mtmd.error().to_string();
  EXPECT_TRUE(mtmd->symbol<void* (*)()>("mtmd_context_params_default"));

  // The CPU back-end loads from the package directory, linked against the
  // same base library, and llama.cpp reports it.
  auto ggml = load_library_checked("libggml.v0.9.0.so");
  ASSERT_TRUE(ggml);
  auto load_all = ggml->symbol<void (*)(const char*)>("ggml_backend_load_all_from_path");
  auto backend_count = ggml->symbol<std::size_t (*)()>("ggml_backend_reg_count");
  ASSERT_TRUE(load_all && backend_count);
  (*load_all)(dir_.c_str());
  EXPECT_GE((*backend_count)(), 1u);
  auto system_info = llama_library->symbol<const char* (*)()>("llama_print_system_info");
  ASSERT_TRUE(system_info);
  const std::string info = (*system_info)();
  EXPECT_NE(info.find("CPU"), std::string::npos) << info;
}

TEST_F(LlamaPackageTest, ADamagedInstallIsRepairedAtTheNextStart) {
  ASSERT_TRUE(llama::install(*runtime_, sources_));
  const std::string original = *sha256_file(dir_ / "libggml-cpu-x64.so");

  overwrite(dir_ / "libggml-cpu-x64.so", "tampered");
  EXPECT_FALSE(*llama::is_installed(*runtime_, sources_));
  auto repaired = llama::install(*runtime_, sources_);
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_EQ(*sha256_file(dir_ / "libggml-cpu-x64.so"), original);

  fs::remove(dir_ / "libmtmd.so");
  EXPECT_FALSE(*llama::is_installed(*runtime_, sources_));
  ASSERT_TRUE(llama::install(*runtime_, sources_));
  EXPECT_TRUE(*llama::is_installed(*runtime_, sources_));
}

TEST_F(LlamaPackageTest, ASourceThatFailsItsDigestOrIsMissingLeavesNoMarker) {
  overwrite(sources_.npm_libraries / "libllama.v0.9.0.so", "not the pinned library");
  auto tampered = llama::install(*runtime_, sources_);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(),
            fmt::format("`{}` does not have the SHA-256 digest fixed for it",
                        (sources_.npm_libraries / "libllama.v0.9.0.so").string()));
  EXPECT_FALSE(fs::exists(dir_ / ".installed"));
  EXPECT_FALSE(fs::exists(dir_ / "libllama.v0.9.0.so")) << "a copy that fails its digest is removed";
  EXPECT_FALSE(fs::exists(dir_ / "libllama.v0.9.0.so.part"));

  fs::remove(sources_.mtmd_build / "libmtmd.so");
  fs::copy_file(llama::default_sources().npm_libraries / "libllama.v0.9.0.so",
                sources_.npm_libraries / "libllama.v0.9.0.so", fs::copy_options::overwrite_existing);
  auto missing = llama::install(*runtime_, sources_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), fmt::format("required library `libmtmd.so` missing from `{}`",
                                                     sources_.mtmd_build.string()));
  EXPECT_FALSE(fs::exists(dir_ / ".installed"));
}

}  // namespace
}  // namespace velumi::runtime
