/*
 * Drives directory registration, name lookup and loading with real shared objects copied into
 * scratch directories, and compares the error text of the failures word for word. The directory
 * list and the loaded modules belong to the whole process, so what one step adds is still there
 * for the next. That fixes the order inside the dependency test: the load has to fail before the
 * directory is added, and the bare-name lookup comes after a successful load.
 */
#include "runtime/library/runtime_library_loading.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "base/tests/scratch_dir.h"

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;

const fs::path kFakes = VELUMI_FAKE_LIBRARY_DIR;

TEST(RuntimeLibraryLoading, MissingPathsFailToCanonicalizeAndChangeNothing) {
  ScratchDir dir;
  // A snapshot rather than an empty list, because the list is shared by the process and another
  // test may already have added to it.
  const auto before = runtime_library_directories();
  const fs::path missing = dir.path() / "not-there";
  auto added = add_runtime_dll_directory(missing);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), fmt::format("failed to canonicalize `{}`", missing.string()));
  EXPECT_EQ(runtime_library_directories(), before);

  // A missing library is a canonicalisation failure, not a load failure.
  auto preloaded = preload_runtime_library(missing / "libx.so");
  ASSERT_FALSE(preloaded);
  EXPECT_EQ(preloaded.error().message(), fmt::format("failed to canonicalize `{}`", (missing / "libx.so").string()));

  // A file that is no library fails in the loader, naming the canonical path.
  const fs::path text = dir.path() / "." / "libtext.so";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // loader opens it.
  std::ofstream(text) << "not a library";
  auto loaded = preload_runtime_library(text);
  ASSERT_FALSE(loaded);
  // The path was built with a `.` component, which canonical() drops, so a message that repeated
  // the caller's spelling would not match.
  EXPECT_EQ(loaded.error().message(), fmt::format("failed to load `{}`", fs::canonical(text).string()));
  EXPECT_EQ(loaded.error().chain().at(1), "dlopen failed");
}

TEST(RuntimeLibraryLoading, ADependencyIsFoundOnlyInAnAddedDirectory) {
  ScratchDir dir;
  const fs::path deps = dir.path() / "deps";
  const fs::path users = dir.path() / "users";
  fs::create_directories(deps);
  fs::create_directories(users);
  // The two libraries go into separate directories so that the dependency cannot be found beside
  // its user.
  fs::copy_file(kFakes / "libfakedep.so", deps / "libfakedep.so");
  fs::copy_file(kFakes / "libfakeuser.so", users / "libfakeuser.so");
  EXPECT_EQ(*needed_libraries(users / "libfakeuser.so"), (std::vector<std::string>{"libfakedep.so"}));
  EXPECT_FALSE(needed_libraries(kFakes / "no-such.so"));

  // Has to run before deps is added, since a successful load would leave the dependency in the
  // process.
  auto without = preload_runtime_library(users / "libfakeuser.so");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), fmt::format("failed to load `{}`", (users / "libfakeuser.so").string()));
  EXPECT_NE(without.error().to_string().find("libfakedep.so"), std::string::npos) << without.error().to_string();
  EXPECT_FALSE(load_library_checked("libfakedep.so"));

  ASSERT_TRUE(add_runtime_dll_directory(deps));
  ASSERT_TRUE(add_runtime_dll_directory(deps)) << "adding a directory twice succeeds";
  auto directories = runtime_library_directories();
  // Two adds leave one entry, stored in canonical form.
  EXPECT_EQ(std::count(directories.begin(), directories.end(), fs::canonical(deps)), 1);

  auto user = preload_runtime_library(users / "libfakeuser.so");
  ASSERT_TRUE(user) << user.error().to_string();
  auto value = user->symbol<int (*)()>("fake_user_value");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)(), 42);
  EXPECT_FALSE(user->symbol<int (*)()>("no_such_symbol"));
  user->release();

  // By bare name: the module already in the process, wherever the name
  // would otherwise be found.
  ScratchDir other;
  // A decoy: a different library under the dependency's file name. The loaded path and the symbol
  // checked below tell which of the two was used.
  fs::copy_file(kFakes / "libfakecuda.so", other.path() / "libfakedep.so");
  ASSERT_TRUE(add_runtime_dll_directory(other.path()));
  auto by_name = load_library_checked("libfakedep.so");
  ASSERT_TRUE(by_name) << by_name.error().to_string();
  EXPECT_EQ(by_name->loaded_path(), fs::canonical(deps / "libfakedep.so").string());
  EXPECT_TRUE(by_name->symbol<int (*)()>("fake_dependency_value"));
}

TEST(RuntimeLibraryLoading, BareNamesComeFromAddedThenTrustedSystemDirectoriesOnly) {
  auto missing = load_library_checked("libvelumi-no-such-library.so.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to load `libvelumi-no-such-library.so.9`");

  // The C library is found in a system directory.
  EXPECT_TRUE(find_runtime_library("libc.so.6").has_value());
  EXPECT_TRUE(load_library_checked("libc.so.6"));
  // A name with a directory part finds nothing, even though its last component names a library
  // that exists.
  EXPECT_FALSE(find_runtime_library("../libc.so.6"));

  // A directory that others may write to never supplies a library, even
  // when it is owned by root; tightened, it may.
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0777);
  EXPECT_FALSE(is_trusted_system_directory(dir.path()));
  ::chmod(dir.path().c_str(), 0775);
  EXPECT_FALSE(is_trusted_system_directory(dir.path()));
  ::chmod(dir.path().c_str(), 0755);
  // With only the owner able to write, the answer depends on who owns the directory. The test's
  // own user created it, so it passes only when that user is root.
  EXPECT_EQ(is_trusted_system_directory(dir.path()), ::geteuid() == 0);
  EXPECT_FALSE(is_trusted_system_directory(dir.path() / "missing"));
  for (const fs::path& system : system_library_directories()) EXPECT_TRUE(system.is_absolute());
}

}  // namespace
}  // namespace velumi::runtime
