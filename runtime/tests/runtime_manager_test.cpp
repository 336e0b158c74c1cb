/*
 * Checks how package descriptors are ordered and looked up, how they are prepared and installed,
 * and when a marker file vouches for a package directory. Most descriptors come from one helper
 * whose defaults say enabled and not installed, so an install callback is reached unless another
 * rule holds it back. The callbacks write to locals of the test, which then show what ran and in
 * which order. Registries are built from pointers, so each test keeps its descriptors alive while
 * the registry is in use.
 */
#include "runtime/runtime_manager.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/tests/scratch_dir.h"
#include "runtime/downloads/install_marker.h"

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;

// Without an `install` argument the callback simply succeeds. `prepare` sets two fields at once: a
// package prepared at start is not a model, and the other way round.
PackageDescriptor record(std::string id, std::uint32_t order, bool prepare = false,
                         std::function<Result<void>(const RuntimeManager&)> install = nullptr) {
  return PackageDescriptor{.id = std::move(id),
                           .enabled = [](const RuntimeManager&) { return true; },
                           .is_installed = [](const RuntimeManager&) -> Result<bool> { return false; },
                           .install = install ? install : [](const RuntimeManager&) -> Result<void> { return {}; },
                           .order = order,
                           .is_model = !prepare,
                           .prepare_at_start = prepare};
}

std::vector<std::string> ids(const PackageRegistry& registry) {
  std::vector<std::string> out;
  for (const PackageDescriptor* d : registry) out.push_back(d->id);
  return out;
}

TEST(PackageRegistry, SortsByOrderThenIdentifierWhateverTheRegistrationOrder) {
  // Two ties need the identifier. At order 100 `model:a:b` is a prefix of `model:a:bb` and sorts
  // first; at 120 the pair is registered in the opposite of its sorted order.
  std::vector<PackageDescriptor> records = {record("model:paddleocr-vl-1.6:weights", 120),
                                            record("model:anime-text-yolo:yolo12m", 120),
                                            record("runtime:llama", 20),
                                            record("model:a:b", 100),
                                            record("model:a:bb", 100),
                                            record("runtime:cuda", 10)};
  std::vector<const PackageDescriptor*> pointers;
  // The pointers refer to elements of `records`, so the vector must not grow after this loop.
  for (const auto& r : records) pointers.push_back(&r);
  const std::vector<std::string> expected{"runtime:cuda", "runtime:llama", "model:a:b", "model:a:bb",
                                          "model:anime-text-yolo:yolo12m", "model:paddleocr-vl-1.6:weights"};
  EXPECT_EQ(ids(*build_package_registry(pointers)), expected);
  // Reversing flips both ties, so a sort that looked at the order alone and kept registration
  // order would give a different list.
  std::reverse(pointers.begin(), pointers.end());
  auto reversed = build_package_registry(pointers);
  EXPECT_EQ(ids(*reversed), expected);
  EXPECT_EQ(reversed->find("model:a:bb")->order, 100u);
  // Lookup is case-sensitive, and an unknown identifier gives null.
  EXPECT_EQ(reversed->find("MODEL:a:bb"), nullptr);
}

TEST(PackageRegistryDeathTest, ADuplicateIdentifierStopsTheProcess) {
  // The orders differ, so the clash is on the identifier alone.
  PackageDescriptor a = record("model:x:y", 1);
  PackageDescriptor b = record("model:x:y", 2);
  EXPECT_DEATH(build_package_registry({&a, &b}), "duplicate runtime package id registered");
}

TEST(PackageRegistry, TheRuntimePackagesComeFirstAndOnlyLlamaCppIsOnWithoutAGpu) {
  auto registry = package_registry();
  std::vector<std::string> first;
  for (const PackageDescriptor* d : *registry)
    if (!d->is_model) first.push_back(d->id);
  EXPECT_EQ(first, (std::vector<std::string>{"runtime:cuda", "runtime:llama", "runtime:zluda"}));
  // The list above leaves models out, so it could not show a model sorted ahead of the runtimes;
  // the first entry of the full registry does.
  EXPECT_EQ((*registry->begin())->id, "runtime:cuda");
  ScratchDir dir;
  auto runtime = *build_runtime_manager(dir.path(), false, HttpSettings{});
  const PackageDescriptor* llama = registry->find("runtime:llama");
  EXPECT_TRUE(llama->prepare_at_start);
  EXPECT_TRUE(llama->enabled(*runtime));
  // No NVIDIA driver and no HIP SDK here.
  EXPECT_FALSE(registry->find("runtime:cuda")->enabled(*runtime));
  EXPECT_FALSE(registry->find("runtime:zluda")->enabled(*runtime));
}

TEST(RuntimeManager, PrepareCreatesTheDirectoriesAndReportsFailedPackagesWithoutStopping) {
  ScratchDir dir;
  // Neither level exists yet, so parent directories have to be created too.
  const fs::path root = dir.path() / "not" / "there";
  std::vector<std::string> installed;
  PackageDescriptor failing = record("runtime:first", 1, true, [&](const RuntimeManager&) -> Result<void> {
    installed.push_back("first");
    return fail(Error("failed to download `x`").caused_by("connection refused"));
  });
  PackageDescriptor working = record("runtime:second", 2, true, [&](const RuntimeManager&) -> Result<void> {
    installed.push_back("second");
    return {};
  });
  // Enabled and not installed, but not marked for preparation at start, so its callback must not
  // run.
  PackageDescriptor model = record("model:m:w", 3, false, [&](const RuntimeManager&) -> Result<void> {
    installed.push_back("model");
    return {};
  });
  auto downloads = *Downloads::create(root / "runtime" / ".downloads", root / "models" / "huggingface", HttpSettings{});
  // Registered back to front: the install order checked below comes from the order field.
  RuntimeManager runtime(root, downloads, build_package_registry({&model, &working, &failing}), false);
  // Subscribed before prepare() runs, since the failure it publishes is read from here.
  auto progress = runtime.subscribe_downloads();

  auto failures = prepare(runtime);
  // A failed package does not fail the call; it is returned in the list of failures.
  ASSERT_TRUE(failures);
  for (const char* sub : {"runtime", "runtime/.downloads", "models", "models/huggingface"})
    EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  EXPECT_EQ(installed, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ(failures->front().error.to_string(),
            "failed to prepare package `runtime:first`: failed to download `x`: connection refused");
  // try_recv() does not wait, so the record must already be queued when prepare() returns. It
  // carries the error without the `failed to prepare package` prefix. From here on this local
  // hides the record() helper.
  auto record = progress.try_recv();
  ASSERT_TRUE(std::holds_alternative<DownloadProgress>(record));
  EXPECT_EQ(std::get<DownloadProgress>(record),
            (DownloadProgress{"runtime:first", "runtime:first", 0, std::nullopt,
                              {DownloadStatus::State::failed, "failed to download `x`: connection refused"}}));

  // A regular file as the root makes it impossible to create directories below it. Unlike a failed
  // package, that fails the whole call, and the count of 2 below shows that no install was tried.
  std::ofstream(dir.path() / "file") << "x";
  RuntimeManager on_file(dir.path() / "file", downloads, build_package_registry({&working}), false);
  auto refused = prepare(on_file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("failed to create `{}`", (dir.path() / "file" / "runtime").string()));
  EXPECT_EQ(installed.size(), 2u);
}

TEST(RuntimeManager, InstallsOfOnePackageTakeTurns) {
  ScratchDir dir;
  // `running` counts the callbacks in progress and `most` keeps the highest count seen. Two
  // overlapping installs would raise `running` to 2.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  PackageDescriptor slow = record("model:slow:w", 1, false, [&](const RuntimeManager&) -> Result<void> {
    int now = ++running;
    most = std::max(most.load(), now);
    // Keeps each install open long enough for the other threads to arrive while it is still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    return {};
  });
  auto runtime = *build_runtime_manager(dir.path(), false, HttpSettings{});
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(install_package(slow, *runtime)); });
  // Destroying a jthread joins it, so all four installs are over before `most` is read.
  threads.clear();
  EXPECT_EQ(most.load(), 1);
}

TEST(InstallMarker, MatchesExactlyAndVouchesForItsLibraries) {
  ScratchDir dir;
  const fs::path package = dir.path() / "runtime" / "llama.cpp";
  ASSERT_TRUE(reset_package_dir(package));
  // No marker has been written yet, and an absent one does not match.
  EXPECT_FALSE(marker_matches(package, ""));
  ASSERT_TRUE(write_install_marker(package, "b1234 vulkan\nlibllama.so"));
  EXPECT_TRUE(marker_matches(package, "b1234 vulkan\nlibllama.so"));
  // An extra trailing newline or a different letter case already makes it another marker.
  EXPECT_FALSE(marker_matches(package, "b1234 vulkan\nlibllama.so\n"));
  EXPECT_FALSE(marker_matches(package, "B1234 vulkan\nlibllama.so"));
  const std::vector<std::string> libraries{"libllama.so"};
  // A matching marker is not enough: each listed library must also be present.
  EXPECT_FALSE(package_installed(package, "b1234 vulkan\nlibllama.so", libraries));
  std::ofstream(package / "libllama.so") << "elf";
  EXPECT_TRUE(package_installed(package, "b1234 vulkan\nlibllama.so", libraries));
  // Shorter than the marker it replaces, so a leftover tail of the old text would break the match.
  ASSERT_TRUE(write_install_marker(package, "short"));
  EXPECT_TRUE(marker_matches(package, "short"));
  // These bytes are not valid UTF-8. Such a marker does not match even when the expected text
  // holds the same bytes.
  std::ofstream(package / ".installed", std::ios::trunc) << "\xFF\xFE";
  EXPECT_FALSE(marker_matches(package, "\xFF\xFE"));

  ASSERT_TRUE(reset_package_dir(package));
  // The marker and the library are both gone, so a reset package no longer counts as installed.
  EXPECT_TRUE(fs::is_empty(package));
  std::ofstream(dir.path() / "occupied") << "x";
  // A regular file in the directory's place is an error, and the file is left alone.
  EXPECT_EQ(reset_package_dir(dir.path() / "occupied").error().message(),
            fmt::format("failed to reset `{}`", (dir.path() / "occupied").string()));
  EXPECT_TRUE(fs::exists(dir.path() / "occupied"));
  // Writing a marker does not create the package directory; it has to exist first.
  EXPECT_EQ(write_install_marker(dir.path() / "missing", "x").error().message(),
            fmt::format("failed to write install marker in `{}`", (dir.path() / "missing").string()));
}

}  // namespace
}  // namespace velumi::runtime
