/*
 * Builds 16-, 32- and 64-bit integers by shifting single bytes, so the result depends neither on
 * the host's byte order nor on the pointer's alignment.
 */
#pragma once
// Reading fixed-width integers from file headers of either byte order. The
// caller checks the bounds; these only assemble bytes.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace velumi::image::bytes {

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before shifting, since a plain byte promotes to signed int, whose sign
  // bit a shift by 24 can reach.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
inline std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p + 4)} << 32 | le32(p); }
inline std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

inline bool starts_with(std::span<const std::uint8_t> data, std::string_view magic, std::size_t at = 0) {
  // The size test comes first, so memcmp reads only bytes inside the span.
  return data.size() >= at + magic.size() && std::memcmp(data.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace velumi::image::bytes
