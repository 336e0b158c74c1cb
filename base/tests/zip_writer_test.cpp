// The zip writer checked against an independent reader (Python's zipfile)
// and read back through our libarchive reader.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/scratch_dir.h"
#include "base/zip/zip_reader.h"
#include "base/zip/zip_writer.h"

namespace velumi::zip {
namespace {

// Returns what the command printed, or an empty string if the pipe cannot be opened. The exit
// status is dropped, so callers judge by the text, and a command needs 2>&1 for its errors to show
// up in it.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Both tests that use this archive check entries by position, so adding or moving one means
// updating the expected listing and the indexes into `seen`.
std::vector<std::uint8_t> sample_archive() {
  ZipWriter zip;
  // One directory is named without a trailing slash and the next with one; both are expected to
  // come back with exactly one.
  EXPECT_TRUE(zip.add_directory("blobs"));
  EXPECT_TRUE(zip.add_directory("blobs/ab/"));
  EXPECT_TRUE(zip.add_file("blobs/ab/cdef", std::string_view("blob bytes \x01\x02"), ZipMethod::stored));
  // Larger than the 1000-byte buffer of the read-back test, so that its content has to be joined
  // from several reads.
  EXPECT_TRUE(zip.add_file("scene.bin", std::string(5000, 'x'), ZipMethod::deflated));
  EXPECT_TRUE(zip.add_file("empty.log", std::string_view(), ZipMethod::deflated));
  EXPECT_TRUE(zip.add_file("Café/名前.txt", std::string_view("unicode"), ZipMethod::deflated));
  // finish() is called on an rvalue, so the writer is used up and entries can't be added
  // afterwards.
  auto bytes = std::move(zip).finish();
  EXPECT_TRUE(bytes);
  return *bytes;
}

TEST(ZipWriter, PythonZipfileReadsEntriesMethodsDatesAndModes) {
  ScratchDir dir;
  auto archive = dir.path() / "a.zip";
  write_bytes(archive, sample_archive());
  std::string script =
      "import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "  print(i.filename, i.compress_type, '%d-%d-%d %d:%d:%d' % i.date_time, oct(i.external_attr>>16), "
      "len(z.read(i)), z.read(i)[:7].decode('latin-1'))\n";
  std::ofstream(dir.path() / "check.py") << script;
  std::string out = run("/usr/bin/python3 " + (dir.path() / "check.py").string() + " " + archive.string() + " 2>&1");
  // Method 0 is stored and 8 is deflated. The mode sits in the upper 16 bits of the external
  // attributes, with 040000 marking a directory and 0100000 a regular file. Entries without
  // content end in a space, since print still puts its separator before the empty last value.
  EXPECT_EQ(out,
            "blobs/ 0 1980-1-1 0:0:0 0o40755 0 \n"
            "blobs/ab/ 0 1980-1-1 0:0:0 0o40755 0 \n"
            "blobs/ab/cdef 0 1980-1-1 0:0:0 0o100644 13 blob by\n"
            "scene.bin 8 1980-1-1 0:0:0 0o100644 5000 xxxxxxx\n"
            "empty.log 8 1980-1-1 0:0:0 0o100644 0 \n"
            "Café/名前.txt 8 1980-1-1 0:0:0 0o100644 7 unicode\n");
}

TEST(ZipWriter, ReadsBackThroughTheReaderInOrder) {
  auto bytes = sample_archive();
  auto zip = ZipReader::open(bytes);
  ASSERT_TRUE(zip) << zip.error().to_string();
  struct Seen {
    std::string name;
    ZipEntryType type;
    std::string content;
  };
  std::vector<Seen> seen;
  // The two loops end on different signals: the outer one on a successful next() that holds no
  // entry, the inner one on a read of 0 bytes. A failure in either stops the test.
  for (;;) {
    auto entry = zip->next();
    ASSERT_TRUE(entry) << entry.error().to_string();
    if (!*entry) break;
    std::string content;
    std::uint8_t buf[1000];
    for (;;) {
      auto n = zip->read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      content.append(reinterpret_cast<char*>(buf), *n);
    }
    seen.push_back({(*entry)->name, (*entry)->type, content});
  }
  // Fatal on a mismatch, because the checks below index up to seen[5].
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].name, "blobs/");
  EXPECT_EQ(seen[0].type, ZipEntryType::directory);
  EXPECT_EQ(seen[2].content, std::string("blob bytes \x01\x02"));
  EXPECT_EQ(seen[3].content, std::string(5000, 'x'));
  EXPECT_EQ(seen[4].content, "");
  EXPECT_EQ(seen[5].name, "Café/名前.txt");
}

TEST(ZipWriter, EmptyArchiveHasNoEntriesAndGarbageIsRefused) {
  auto empty = ZipWriter().finish();
  ASSERT_TRUE(empty);
  // An archive without entries is just the end of central directory record, 22 bytes when it
  // carries no comment.
  EXPECT_EQ(empty->size(), 22u);
  auto zip = ZipReader::open(*empty);
  ASSERT_TRUE(zip) << zip.error().to_string();
  auto first = zip->next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);

  // Longer than that 22-byte record, so the size alone does not rule it out as an archive.
  std::vector<std::uint8_t> garbage(100, 0x41);
  EXPECT_FALSE(ZipReader::open(garbage));
}

}  // namespace
}  // namespace velumi::zip
