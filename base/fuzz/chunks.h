#pragma once
// Cuts a harness's input into the chunks a streaming reader is fed, so that
// the same bytes can be read whole and in pieces and the results compared.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velumi::fuzz {

// Chunks of 1 to `longest` bytes, their lengths varied by a small generator
// seeded with `seed` (an input byte), so that every boundary gets its turn.
inline std::vector<std::string_view> cut_into_chunks(std::string_view bytes, std::uint8_t seed, std::size_t longest) {
  std::vector<std::string_view> chunks;
  std::uint32_t state = seed | 0x100u;
  while (!bytes.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t length = std::min<std::size_t>(bytes.size(), 1 + (state >> 16) % longest);
    chunks.push_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return chunks;
}

}  // namespace velumi::fuzz
