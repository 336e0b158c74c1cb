#pragma once
// Reads a big-endian field out of a written PSD buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velumi::psd {

inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace velumi::psd
