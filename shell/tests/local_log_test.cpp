// The local log stays bounded: past its size the file is moved aside, two
// older files are kept, and no record is ever split between files, also
// when two processes write the same file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shell/crash/file_log_sink.h"
#include "shell/tests/velumi_process.h"

namespace velumi::shell {
namespace {

namespace fs = std::filesystem;

// A file's lines; a last line without its line feed comes back as "<cut>".
std::vector<std::string> log_lines_of(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back("<cut>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "2026-12-19T08:22:53Z info velumi::app: record 7 writer=a"
const std::regex kWholeRecord(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ info velumi::app: record (\d+) writer=(\w+))");

log::Record numbered_record(int n, std::string_view writer) {
  return {log::Level::info, "velumi::app", fmt::format("record {}", n), {{"writer", writer}}, ""};
}

struct LogFolder {
  fs::path root = testing::fresh_data_root("local-log-rotation");
  std::string path = (root / "velumi.log").string();
  ~LogFolder() { fs::remove_all(root); }
};

TEST(LocalLog, PastItsSizeTheFileIsMovedAsideKeepingTwoOlderOnes) {
  LogFolder folder;
  const LogFileLimits limits{.max_bytes = 300, .kept_files = 2};
  {
    auto sink = FileLogSink::open(folder.path, limits);
    ASSERT_TRUE(sink) << sink.error().to_string();
    for (int n = 0; n < 100; ++n) (*sink)->write(numbered_record(n, "a"));
  }
  EXPECT_FALSE(fs::exists(folder.path + ".3"));
  // Oldest first: the records read on without a gap and end with the last.
  std::vector<int> numbers;
  for (const std::string& name : {folder.path + ".2", folder.path + ".1", folder.path}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(name));
    EXPECT_LE(fs::file_size(name), limits.max_bytes);
    for (const std::string& line : log_lines_of(name)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, kWholeRecord)) << line;
      numbers.push_back(std::stoi(match[1]));
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), 99);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << i;
  // Three files of about 300 bytes each hold well over half of it.
  EXPECT_GT(numbers.size(), 3u * 300 / 60 / 2);

  // The bound holds across runs: a new run goes on with the file it finds.
  {
    auto sink = FileLogSink::open(folder.path, limits);
    ASSERT_TRUE(sink);
    (*sink)->write(numbered_record(100, "a"));
  }
  EXPECT_LE(fs::file_size(folder.path), limits.max_bytes);
  EXPECT_NE(log_lines_of(folder.path).back().find(": record 100 writer=a"), std::string::npos);
}

TEST(LocalLog, ARecordLongerThanTheBoundFillsAFileAlone) {
  LogFolder folder;
  auto sink = FileLogSink::open(folder.path, {.max_bytes = 100, .kept_files = 1});
  ASSERT_TRUE(sink);
  (*sink)->write(numbered_record(1, "a"));
  (*sink)->write({log::Level::info, "velumi::app", std::string(500, 'x'), {}, ""});
  (*sink)->write(numbered_record(2, "a"));
  const auto older = log_lines_of(folder.path + ".1");
  ASSERT_EQ(older.size(), 1u);
  EXPECT_TRUE(older[0].ends_with(" info velumi::app: " + std::string(500, 'x'))) << older[0];
  const auto current = log_lines_of(folder.path);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(std::regex_match(current[0], kWholeRecord)) << current[0];
  EXPECT_FALSE(fs::exists(folder.path + ".2"));
}

// Two Velumis on one data root: each follows the file the other moved
// aside, and the file is moved aside once per bound, not once per writer.
TEST(LocalLog, TwoWritersOfOneFileSplitNoRecordAndKeepItBounded) {
  const LogFileLimits limits{.max_bytes = 2000, .kept_files = 2};
  const std::vector<std::string> kept_names = {".2", ".1", ""};
  constexpr int kRecords = 2000;
  // Each line of the kept files, oldest first, as "<writer> <number>".
  auto kept_records = [&](const LogFolder& folder, std::uint64_t slack) {
    std::vector<std::string> records;
    EXPECT_FALSE(fs::exists(folder.path + ".3"));
    for (const std::string& suffix : kept_names) {
      const std::string name = folder.path + suffix;
      SCOPED_TRACE(name);
      EXPECT_TRUE(fs::exists(name));
      EXPECT_LE(fs::file_size(name), limits.max_bytes + slack);
      for (const std::string& line : log_lines_of(name)) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, kWholeRecord)) << line;
        if (!match.empty()) records.push_back(match[2].str() + " " + match[1].str());
      }
    }
    return records;
  };

  {  // Taking turns: the kept files hold the newest records of both, in order.
    LogFolder folder;
    auto a = FileLogSink::open(folder.path, limits);
    auto b = FileLogSink::open(folder.path, limits);
    ASSERT_TRUE(a && b);
    std::vector<std::string> written;
    for (int n = 0; n < kRecords; ++n) {
      (*a)->write(numbered_record(n, "a"));
      (*b)->write(numbered_record(n, "b"));
      written.push_back("a " + std::to_string(n));
      written.push_back("b " + std::to_string(n));
    }
    const auto records = kept_records(folder, 0);
    ASSERT_GT(records.size(), 3u * 2000 / 60 / 2);
    EXPECT_TRUE(std::equal(records.rbegin(), records.rend(), written.rbegin())) << "the kept records are not the newest";
  }
  {  // At once: a writer may add its one record to a file the other has just
     // moved aside, but no record is split and the files stay bounded.
    LogFolder folder;
    auto a = FileLogSink::open(folder.path, limits);
    auto b = FileLogSink::open(folder.path, limits);
    ASSERT_TRUE(a && b);
    auto write_all = [&](FileLogSink& sink, std::string_view writer) {
      for (int n = 0; n < kRecords; ++n) sink.write(numbered_record(n, writer));
    };
    std::thread first([&] { write_all(**a, "a"); });
    std::thread second([&] { write_all(**b, "b"); });
    first.join();
    second.join();
    EXPECT_GT(kept_records(folder, 2 * 60).size(), 3u * 2000 / 60 / 2);
  }
}

}  // namespace
}  // namespace velumi::shell
