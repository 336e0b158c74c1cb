/*
 * Checks atomic file replacement and whole-file reading against real scratch directories. Where a
 * system call has to fail or fall short, the test arms a `FaultyFileIo` and passes it to the
 * write, then looks at the error text, the target's content or the directory listing. The listing
 * matters because a leftover temporary would show up there beside the target.
 */
#include "base/fs/atomic_write.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/read_file.h"
#include "base/tests/file_text.h"
#include "base/tests/faulty_file_io.h"
#include "base/tests/scratch_dir.h"

namespace velumi {
namespace {

using Call = FaultyFileIo::Call;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(AtomicWrite, CreatesAndReplacesLeavingNothingBehind) {
  ScratchDir dir;
  const auto target = dir.path() / "scene.bin";

  ASSERT_TRUE(write_file_atomically(target, bytes_of("first")));
  EXPECT_EQ(content_of(target), "first");
  ASSERT_TRUE(write_file_atomically(target, bytes_of("second, longer")));
  EXPECT_EQ(content_of(target), "second, longer");
  // Empty content is still a write: the target stays present with zero bytes instead of keeping
  // its old text.
  ASSERT_TRUE(write_file_atomically(target, {}));
  EXPECT_EQ(content_of(target), "");
  EXPECT_THAT(dir.entries(), ElementsAre("scene.bin"));
}

TEST(AtomicWrite, FailureAtEachStepIsReportedAndCleanedUp) {
  struct Row {
    const char* name;
    Call call;
    // Separates calls of one kind: `Call::open` with 0 fails on the temporary file, with 1 on the
    // directory, which is opened only after the rename.
    int after;  // how many calls of that kind succeed first
    const char* cause;
    // True just for the two steps after the rename, when the old content is already gone and an
    // error can no longer bring it back.
    bool replaced;  // whether the new content is in place despite the error
  };
  // Calls in order: mkdtemp, open (temporary file), write, fsync (file),
  // close (file), rename, open (directory), fsync (directory).
  const Row rows[] = {
      {"temporary directory", Call::mkdtemp, 0, "failed to create a temporary directory in", false},
      {"temporary file", Call::open, 0, "failed to create", false},
      {"write after a short one", Call::write, 1, "/tmpfile.tmp`: Input/output error", false},
      {"file sync", Call::fsync, 0, "failed to sync", false},
      {"close", Call::close, 0, "failed to close", false},
      {"rename", Call::rename, 0, "failed to rename", false},
      {"directory open", Call::open, 1, "failed to open directory", true},
      {"directory sync", Call::fsync, 1, "failed to sync directory", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    const auto target = dir.path() / "scene.bin";
    // Written without `io`, so the calls made here do not use up the `after` count of the fault
    // armed below.
    ASSERT_TRUE(write_file_atomically(target, bytes_of("old content")));

    FaultyFileIo io;
    io.write_limit = 4;  // so that a failing write comes after a partial one
    // In the short-write row the first call takes `new ` (4 bytes) and the second fails, so a
    // partly filled temporary has to be cleaned up.
    io.fail(row.call, EIO, row.after);
    const auto result = write_file_atomically(target, bytes_of("new content"), io);

    ASSERT_FALSE(result);
    const std::string message = result.error().to_string();
    // The message opens with the path the caller asked for, even when the step that failed was on
    // a temporary file or the directory.
    EXPECT_THAT(message, StartsWith(fmt::format("failed to write `{}`: ", target.string())));
    EXPECT_THAT(message, HasSubstr(row.cause));
    EXPECT_THAT(message, EndsWith("Input/output error"));
    EXPECT_EQ(content_of(target), row.replaced ? "new content" : "old content");
    EXPECT_THAT(dir.entries(), ElementsAre("scene.bin"));
  }
}

TEST(AtomicWrite, RetriesInterruptedAndShortWrites) {
  ScratchDir dir;
  const auto target = dir.path() / "scene.bin";
  FaultyFileIo io;
  io.write_limit = 3;
  // The first call takes `012`, the next two are interrupted, then `345`, `678` and `9` follow; an
  // interruption must neither skip nor repeat bytes.
  io.fail(Call::write, EINTR, 1, 2);

  ASSERT_TRUE(write_file_atomically(target, bytes_of("0123456789"), io));
  EXPECT_EQ(content_of(target), "0123456789");
  EXPECT_EQ(io.calls(Call::write), 6);  // 4 writes of at most 3 bytes, 2 interrupted
}

TEST(AtomicWrite, WriteThatAcceptsNothingIsAnError) {
  ScratchDir dir;
  const auto target = dir.path() / "scene.bin";
  FaultyFileIo io;
  // Zero bytes accepted is no progress, so a loop that simply retried the remainder would never
  // end.
  io.write_limit = 0;

  const auto result = write_file_atomically(target, bytes_of("data"), io);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), EndsWith("the system accepted no bytes"));
  EXPECT_TRUE(dir.entries().empty());
}

TEST(AtomicWrite, SystemRefusalLeavesTheDirectoryClean) {
  // A non-empty directory in the target's place cannot be renamed over.
  ScratchDir dir;
  const auto target = dir.path() / "scene.bin";
  std::filesystem::create_directories(target / "inside");

  const auto result = write_file_atomically(target, bytes_of("data"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), HasSubstr("failed to rename"));
  // The entry listed is the directory that blocked the rename, still in place with no temporary
  // beside it.
  EXPECT_THAT(dir.entries(), ElementsAre("scene.bin"));
}

TEST(AtomicWrite, BareFileNameWritesInTheCurrentDirectory) {
  ScratchDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto result = write_file_atomically("scene.bin", bytes_of("here"));
  // The current directory belongs to the whole process, so it is restored before the assertion,
  // which would leave the test early on failure.
  std::filesystem::current_path(previous);

  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(content_of(dir.path() / "scene.bin"), "here");
  EXPECT_THAT(dir.entries(), ElementsAre("scene.bin"));
}

TEST(ReadFile, ReadsWholeFilesAndReportsMissingOnes) {
  ScratchDir dir;
  std::vector<std::byte> big(100000);
  // Values wrap modulo 256 (index 37 gives 259, stored as 3) and repeat only every 256 bytes, so
  // most misplaced pieces would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>(i * 7);
  dir.write(dir.path() / "big", big);
  dir.write(dir.path() / "empty", {});

  EXPECT_EQ(read_file(dir.path() / "big"), big);
  EXPECT_EQ(read_file(dir.path() / "empty"), std::vector<std::byte>{});
  const auto missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("failed to read `{}`: No such file or directory", (dir.path() / "missing").string()));
}

}  // namespace
}  // namespace velumi
