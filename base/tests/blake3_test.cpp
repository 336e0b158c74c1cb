#include "base/hash/blake3.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/tests/missing_environment.h"
#include "base/tests/scratch_dir.h"

extern char** environ;

namespace velumi {
namespace {

// Input byte i is i mod 251, so that no chunk or block repeats another.
std::vector<std::byte> pattern(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(i % 251);
  return bytes;
}

struct Vector {
  std::size_t size;
  const char* digest;  // as printed by b3sum for the same bytes
};

// Lengths around every block, chunk and tree boundary the hasher treats
// specially: empty input, partial and full blocks, one chunk, two to five
// chunks (uneven trees), and inputs long enough to go through the lanes.
constexpr Vector vectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

std::string find_b3sum() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "b3sum";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Runs `b3sum --no-names` over the files (no shell involved) and returns its
// output, one digest per line in the order given.
std::string run_b3sum(const std::string& program, const std::vector<std::string>& files) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--no-names")};
  for (const auto& file : files) argv.push_back(const_cast<char*>(file.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text.clear();
  }
  ::close(out[0]);
  return text;
}

TEST(Blake3, MatchesKnownDigests) {
  for (const auto& v : vectors) {
    EXPECT_EQ(to_hex(blake3(pattern(v.size))), v.digest) << "input of " << v.size << " bytes";
  }
}

TEST(Blake3, MatchesB3sum) {
  const std::string program = find_b3sum();
  if (program.empty())
    VELUMI_SKIP_MISSING_ENVIRONMENT() << "b3sum is not installed (Debian package b3sum); not cross-checked";

  ScratchDir dir;
  std::vector<std::string> files;
  for (const auto& v : vectors) {
    files.push_back((dir.path() / fmt::format("input-{}", v.size)).string());
    dir.write(files.back(), pattern(v.size));
  }
  const std::string output = run_b3sum(program, files);
  ASSERT_FALSE(output.empty()) << "b3sum failed";

  std::size_t line_start = 0;
  for (const auto& v : vectors) {
    const std::size_t line_end = output.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos) << "b3sum printed too few lines";
    EXPECT_EQ(to_hex(blake3(pattern(v.size))), output.substr(line_start, line_end - line_start))
        << "input of " << v.size << " bytes";
    line_start = line_end + 1;
  }
}

TEST(Blake3, IncrementalPiecesEqualOneShot) {
  struct Row {
    std::vector<std::size_t> slices;  // repeated until the input is used up
    std::size_t total;
  };
  const Row rows[] = {
      // Uneven slices cross block and chunk boundaries at every offset, and
      // the large ones feed whole runs of chunks through the lanes mid-stream.
      {{1, 63, 1000, 64, 1024, 7, 2049, 4096, 65, 1023, 9000, 3, 20480}, 150000},
      // Pieces that end on chunk boundaries, where the last chunk is held back.
      {{1024}, 20 * 1024},
      {{5 * 1024}, 100 * 1024},
      {{3 * 1024, 1}, 50 * 1024},
      {{1}, 3000},
  };
  for (const Row& row : rows) {
    const auto input = pattern(row.total);
    std::size_t offset = 0;
    Blake3Hasher hasher;
    for (std::size_t i = 0; offset < input.size(); ++i) {
      const std::size_t take = std::min(row.slices[i % row.slices.size()], input.size() - offset);
      hasher.update(std::span(input).subspan(offset, take));
      offset += take;
      // finalize leaves the hasher usable, and covers exactly what came so far.
      ASSERT_EQ(hasher.finalize(), blake3(std::span(input).first(offset)))
          << "slices of " << row.slices[0] << "…, after " << offset << " bytes";
    }
  }
}

TEST(Blake3, AnySplitInTwoEqualsOneShot) {
  const auto input = pattern(6 * 1024 + 100);
  const auto expected = blake3(input);
  for (std::size_t split = 0; split <= input.size(); split += 37) {
    Blake3Hasher hasher;
    hasher.update(std::span(input).first(split));
    hasher.update(std::span(input).subspan(split));
    ASSERT_EQ(hasher.finalize(), expected) << "split at " << split;
  }
}

TEST(Blake3, TextOverloadsHashTheBytes) {
  EXPECT_EQ(to_hex(blake3(std::string_view("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  Blake3Hasher hasher;
  hasher.update(std::string_view("a"));
  hasher.update(std::string_view("bc"));
  EXPECT_EQ(hasher.finalize(), blake3(std::string_view("abc")));
  EXPECT_EQ(to_hex(std::as_bytes(std::span("\x00\x0f\xa0\xff", 4))), "000fa0ff");
}

}  // namespace
}  // namespace velumi
