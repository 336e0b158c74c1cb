#include "runtime/llama/llama_package.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/log/log.h"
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
    if (library.source == llama::LibrarySource::npm_package) {
      EXPECT_TRUE(is_sha256_hex(library.sha256));
    }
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

// A start trusts what an earlier one hashed only while the file is the one it
// hashed: a write in place that keeps the size, or a copy over it, is hashed
// again and repaired.
TEST_F(LlamaPackageTest, AStartHashesOnlyLibrariesWhoseFilesChanged) {
  ASSERT_TRUE(llama::install(*runtime_, sources_));
  ASSERT_TRUE(fs::is_regular_file(dir_ / ".verified"));
  const fs::path library = dir_ / "libggml-cpu-x64.so";
  const std::string original = *sha256_file(library);

  // The record, not the bytes, decides for an unchanged file: a record whose
  // digest no longer matches what is pinned makes the start copy again.
  {
    std::ifstream in(dir_ / ".verified");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find(original);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, original.size(), std::string(64, '0'));
    std::ofstream(dir_ / ".verified", std::ios::binary | std::ios::trunc) << text;
  }
  EXPECT_FALSE(*llama::is_installed(*runtime_, sources_)) << "an unchanged file was hashed anyway";
  ASSERT_TRUE(llama::install(*runtime_, sources_));
  EXPECT_TRUE(*llama::is_installed(*runtime_, sources_));

  // Same size, new bytes written in place: caught.
  {
    std::fstream out(library, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(100);
    out.write("tampered", 8);
  }
  EXPECT_EQ(fs::file_size(library), fs::file_size(sources_.npm_libraries / "libggml-cpu-x64.so"));
  EXPECT_FALSE(*llama::is_installed(*runtime_, sources_));
  ASSERT_TRUE(llama::install(*runtime_, sources_));
  EXPECT_EQ(*sha256_file(library), original);

  // A record that is not ours reads as empty: everything is hashed, nothing copied.
  std::ofstream(dir_ / ".verified", std::ios::trunc) << "garbage\n";
  const auto written = fs::last_write_time(library);
  EXPECT_TRUE(*llama::is_installed(*runtime_, sources_));
  ASSERT_TRUE(llama::install(*runtime_, sources_));
  EXPECT_EQ(fs::last_write_time(library), written);
}

// A pinned npm library and the libmtmd build alike: a source that differs
// from the digest fixed or recorded for it is never installed.
TEST_F(LlamaPackageTest, ASourceThatFailsItsDigestLeavesNoMarker) {
  for (const fs::path& source : {sources_.npm_libraries / "libllama.v0.9.0.so", sources_.mtmd_build / "libmtmd.so"}) {
    SCOPED_TRACE(source.string());
    const fs::path saved = sources_dir_.path() / "saved";
    fs::copy_file(source, saved, fs::copy_options::overwrite_existing);
    overwrite(source, "a changed build");
    auto changed = llama::install(*runtime_, sources_);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(),
              fmt::format("`{}` does not have the SHA-256 digest fixed for it", source.string()));
    const std::string file = source.filename().string();
    EXPECT_FALSE(fs::exists(dir_ / ".installed"));
    EXPECT_FALSE(fs::exists(dir_ / file)) << "a copy that fails its digest is removed";
    EXPECT_FALSE(fs::exists(dir_ / (file + ".part")));
    fs::remove(source);
    fs::rename(saved, source);
  }
}

// Without the libmtmd build (never built, or its digest record lost) the
// package carries text generation: everything else is installed and loaded,
// one warning names what is missing, and no unchecked libmtmd stays in the
// package directory to be found by name.
TEST_F(LlamaPackageTest, AMissingLibmtmdBuildInstallsTheRestAndWarns) {
  ASSERT_TRUE(llama::install(*runtime_, sources_));
  ASSERT_TRUE(fs::exists(dir_ / "libmtmd.so"));
  struct Row {
    const char* name;
    std::string removed;
    std::string warning;
    bool copy_left;  // the previous start installed libmtmd
  };
  const std::vector<Row> rows{
      {"digest record lost", "libmtmd.so.sha256",
       fmt::format("`{}` holds no SHA-256 digest", (sources_.mtmd_build / "libmtmd.so.sha256").string()), true},
      {"never built", "libmtmd.so", fmt::format("`{}` is missing", (sources_.mtmd_build / "libmtmd.so").string()),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(sources_.mtmd_build / row.removed);
    EXPECT_EQ(*llama::is_installed(*runtime_, sources_), !row.copy_left) << "an unchecked copy must go";
    auto sink = std::make_shared<log::CaptureSink>();
    log::SinkGuard guard(sink);
    auto installed = llama::install(*runtime_, sources_);
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_TRUE(*llama::is_installed(*runtime_, sources_));
    EXPECT_TRUE(marker_matches(dir_, "llama-nlc-3.22.3-linux-cpu-x64"));
    EXPECT_FALSE(fs::exists(dir_ / "libmtmd.so"));
    for (const auto& library : llama::libraries(LlamaVariant::linux_cpu_x64))
      if (library.source == llama::LibrarySource::npm_package) {
        EXPECT_TRUE(fs::is_regular_file(dir_ / library.file)) << library.file;
      }
    std::vector<std::string> warnings;
    for (const auto& record : sink->records())
      if (record.level >= log::Level::warn) warnings.push_back(record.message);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              fmt::format("libmtmd.so is not installed: {}; local translation works, the vision-language "
                          "recogniser is not available",
                          row.warning));
  }

  // Built again: the next start installs it with the rest.
  for (const char* file : {"libmtmd.so", "libmtmd.so.sha256"})
    fs::copy_file(llama::default_sources().mtmd_build / file, sources_.mtmd_build / file,
                  fs::copy_options::overwrite_existing);
  ASSERT_TRUE(llama::install(*runtime_, sources_));
  EXPECT_TRUE(*llama::is_installed(*runtime_, sources_));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "libmtmd.so"));
}

}  // namespace
}  // namespace velumi::runtime
