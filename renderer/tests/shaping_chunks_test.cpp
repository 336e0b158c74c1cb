/*
 * Checks how text is cut into byte ranges small enough to shape. Each row runs shaping_chunks from
 * a start offset to the end of its text, then compares the ranges and the number of characters
 * left out. The limits count characters while the ranges are byte offsets, and the rows with
 * two-byte accents keep the two apart.
 */
#include "renderer/shape/shaping_chunks.h"

#include <gtest/gtest.h>

#include <string>

namespace velumi::renderer {
namespace {

// "a" and `n` combining acute accents (two bytes each).
std::string accented(std::size_t n) {
  std::string text = "a";
  for (std::size_t i = 0; i < n; ++i) text += "\xCC\x81";
  return text;
}

TEST(ShapingChunks, LongRunsAreCutBetweenClustersAndLongClustersKeepTheirStart) {
  struct Row {
    const char* what;
    std::string text;
    std::size_t begin, max_cluster, max_run;
    std::vector<ShapingChunk> chunks;
    std::size_t dropped;
  };
  // The b sits at byte 1 + 600 * 2 = 1201, beyond the dropped accents, so it cannot share a
  // contiguous range with the kept start.
  const std::string tail = accented(600) + "b";
  // For 601 characters and a cluster limit of 512, the kept part ends at byte 1 + 511 * 2 = 1023
  // and 601 - 512 = 89 characters are dropped.
  const Row rows[] = {
      {"short text is one chunk", "hello", 0, 512, 4096, {{0, 5}}, 0},
      {"empty range", "", 0, 512, 4096, {}, 0},
      {"a run cut every five characters", "abcdefghijkl", 0, 3, 5, {{0, 5}, {5, 10}, {10, 12}}, 0},
      {"a cluster is never cut between two chunks", "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 0, 2, 5,
       {{0, 6}, {6, 9}}, 0},
      {"a long cluster keeps its first characters", "a\xCC\x81\xCC\x81\xCC\x81\xCC\x81" "b", 0, 3, 5,
       {{0, 5}, {9, 10}}, 2},
      {"a letter and 600 accents keep their first 512 characters", accented(600), 0, 512, 4096, {{0, 1 + 511 * 2}}, 89},
      {"and the text after them follows in its own chunk", tail, 0, 512, 4096,
       {{0, 1 + 511 * 2}, {1 + 600 * 2, 2 + 600 * 2}}, 89},
      {"offsets count from the whole text", "xx" + accented(4) + "yy", 2, 3, 8, {{2, 7}, {11, 13}}, 2},
  };
  for (const Row& row : rows) {
    const ShapingChunks got = shaping_chunks(row.text, row.begin, row.text.size(), row.max_cluster, row.max_run);
    EXPECT_EQ(got.chunks, row.chunks) << row.what;
    EXPECT_EQ(got.dropped_chars, row.dropped) << row.what;
  }
}

}  // namespace
}  // namespace velumi::renderer
