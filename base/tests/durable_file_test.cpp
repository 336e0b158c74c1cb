/*
 * Checks that a file takes an appended frame whole or returns to its previous length. The tests
 * write real files in a scratch folder and compare the length the object reports with the bytes
 * read back from disk. Failures come from a `FaultyFileIo` handed to `open`; its faults count from
 * the calls already made, so each test writes a good frame first and arms them afterwards.
 */
#include "base/fs/durable_file.h"

#include <memory>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/read_file.h"
#include "base/tests/file_text.h"
#include "base/log/log.h"
#include "base/tests/faulty_file_io.h"
#include "base/tests/scratch_dir.h"

namespace velumi {
namespace {

using Call = FaultyFileIo::Call;
using ::testing::EndsWith;

TEST(DurableFile, AppendsAcrossReopening) {
  ScratchDir dir;
  const auto path = dir.path() / "history.log";
  {
    auto file = DurableFile::open(path);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(file->size(), 0u);
    ASSERT_TRUE(file->append_and_sync(bytes_of("one;")));
    ASSERT_TRUE(file->append(bytes_of("two;")));
    ASSERT_TRUE(file->sync());
    EXPECT_EQ(file->size(), 8u);
  }
  auto file = DurableFile::open(path);
  ASSERT_TRUE(file);
  // The first handle went out of scope above, so these 8 bytes, 4 for each frame, must come from
  // the file and not from a count kept in memory.
  EXPECT_EQ(file->size(), 8u);
  ASSERT_TRUE(file->append_and_sync(bytes_of("three;")));
  EXPECT_EQ(content_of(path), "one;two;three;");

  // Opening creates the file but not the folder above it.
  const auto missing_dir = DurableFile::open(dir.path() / "no" / "history.log");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().to_string(),
            fmt::format("failed to open `{}`: No such file or directory",
                        (dir.path() / "no" / "history.log").string()));
}

TEST(DurableFile, FailedAppendLeavesThePreviousLength) {
  struct Row {
    const char* name;
    void (*arrange)(FaultyFileIo&);
    const char* error_end;
  };
  const Row rows[] = {
      {"short write, then an error",
       [](FaultyFileIo& io) {
         // The first write takes 3 bytes, `a f`, and the second fails, because the fault lets one
         // more call succeed. So part of the frame is on disk and has to be cut off.
         io.write_limit = 3;
         io.fail(Call::write, ENOSPC, 1);
       },
       "No space left on device"},
      {"write that accepts nothing", [](FaultyFileIo& io) { io.write_limit = 0; },
       "the system accepted no bytes"},
      {"sync fails after the whole frame is written",
       [](FaultyFileIo& io) { io.fail(Call::fdatasync, EIO, 0, 1); }, "Input/output error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    const auto path = dir.path() / "history.log";
    FaultyFileIo io;
    auto file = DurableFile::open(path, io);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append_and_sync(bytes_of("good;")));

    row.arrange(io);
    const auto result = file->append_and_sync(bytes_of("a frame that does not make it;"));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().to_string(), EndsWith(row.error_end));
    // The length of `good;` alone. In the sync row the whole frame had reached the file, and it is
    // still taken back.
    EXPECT_EQ(file->size(), 5u);
    EXPECT_EQ(content_of(path), "good;");

    // The file goes on from the last good frame.
    io = FaultyFileIo();
    ASSERT_TRUE(file->append_and_sync(bytes_of("next;")));
    EXPECT_EQ(content_of(path), "good;next;");
  }
}

TEST(DurableFile, FailedCutBackIsRepairedBeforeTheNextAppend) {
  ScratchDir dir;
  const auto path = dir.path() / "history.log";
  FaultyFileIo io;
  auto file = DurableFile::open(path, io);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append_and_sync(bytes_of("good;")));

  auto sink = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(sink);
  io.write_limit = 4;
  // The first write stores `torn` and the second fails once. As the cut back fails too, the file
  // keeps 5 + 4 = 9 bytes.
  io.fail(Call::write, EIO, 1, 1);
  io.fail(Call::ftruncate, EIO, 0, 2);  // the cut back and the first repair fail
  ASSERT_FALSE(file->append(bytes_of("torn frame;")));
  EXPECT_TRUE(sink->contains(log::Level::warn,
                             "could not cut a failed append back; retrying before the next append"));
  EXPECT_EQ(content_of(path), "good;torn");

  // This append tries the repair before it writes, and that uses up the second `ftruncate` fault.
  // It is refused with nothing written, since a frame after `torn` would follow a broken one.
  const auto refused = file->append(bytes_of("next;"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("failed to cut `{}` back to 5 bytes after a failed append: Input/output error",
                        path.string()));

  // The faults are spent, so the repair cuts 9 bytes to 5 and the append goes on. The limit of 4
  // still holds: `next;` takes two writes.
  ASSERT_TRUE(file->append_and_sync(bytes_of("next;")));
  EXPECT_EQ(content_of(path), "good;next;");
}

TEST(DurableFile, TruncateRestoresAnEarlierLength) {
  ScratchDir dir;
  const auto path = dir.path() / "history.log";
  auto file = DurableFile::open(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append_and_sync(bytes_of("kept;")));
  const auto mark = file->size();
  ASSERT_TRUE(file->append_and_sync(bytes_of("dropped;")));

  ASSERT_TRUE(file->truncate(mark));
  EXPECT_EQ(file->size(), mark);
  EXPECT_EQ(content_of(path), "kept;");
  ASSERT_TRUE(file->append_and_sync(bytes_of("after;")));
  EXPECT_EQ(content_of(path), "kept;after;");

  ASSERT_TRUE(file->truncate(0));
  EXPECT_EQ(content_of(path), "");

  // Truncating only shortens. The system call itself would lengthen the file with zeros, so a
  // length past the end is refused first.
  const auto beyond = file->truncate(1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(),
            fmt::format("failed to truncate `{}` to 1 bytes: the file holds only 0 bytes", path.string()));
}

TEST(DurableFile, TruncateReportsSystemFailures) {
  ScratchDir dir;
  const auto path = dir.path() / "history.log";
  FaultyFileIo io;
  auto file = DurableFile::open(path, io);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append_and_sync(bytes_of("frame;")));

  io.fail(Call::ftruncate, EIO, 0, 1);
  const auto cut = file->truncate(0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(),
            fmt::format("failed to truncate `{}` to 0 bytes: Input/output error", path.string()));
  // Nothing was cut, so the length stays at the 6 bytes of `frame;`.
  EXPECT_EQ(file->size(), 6u);

  // Now the cut itself succeeds and only its sync fails, so the message names both steps.
  io.fail(Call::fdatasync, EIO, 0, 1);
  const auto unsynced = file->truncate(0);
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error().to_string(),
            fmt::format("failed to truncate `{0}` to 0 bytes: failed to sync `{0}`: Input/output error",
                        path.string()));
}

}  // namespace
}  // namespace velumi
