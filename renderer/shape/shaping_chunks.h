#pragma once
// Cutting text into chunks the shaping library can take.
//
// HarfBuzz links every combining mark to its base by a 16-bit distance: a
// cluster of tens of thousands of marks trips its assertion and ends the
// process, and long clusters cost it quadratic time well before that. A
// cluster (a grapheme: a base and the marks on it) keeps its first
// `kMaxClusterChars` characters and drops the rest, and one shaping call
// gets at most `kMaxShapingRunChars` characters, cut between clusters.

#include <cstddef>
#include <string_view>
#include <vector>

namespace velumi::renderer {

inline constexpr std::size_t kMaxClusterChars = 512;
inline constexpr std::size_t kMaxShapingRunChars = 4096;

// A byte range of the text, shaped in one call.
struct ShapingChunk {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const ShapingChunk&) const = default;
};

struct ShapingChunks {
  std::vector<ShapingChunk> chunks;  // in text order, none empty
  std::size_t dropped_chars = 0;     // characters cut off overlong clusters
};

// The chunks of text[begin, end). A range of at most `max_cluster`
// characters is one chunk without looking at its clusters.
ShapingChunks shaping_chunks(std::string_view text, std::size_t begin, std::size_t end,
                             std::size_t max_cluster = kMaxClusterChars, std::size_t max_run = kMaxShapingRunChars);

}  // namespace velumi::renderer
