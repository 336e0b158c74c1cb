/*
 * Appends numbers and tags to a growing byte vector, most significant byte first, whatever the
 * byte order of the host. Signed and floating-point values are reinterpreted as unsigned ones of
 * the same width and pass through those writers, so their bit patterns are kept.
 */
#pragma once
// Big-endian appenders shared by the layered file writers.

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velumi::psd::bytes {

using Buffer = std::vector<std::uint8_t>;

inline void put_u8(Buffer& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(Buffer& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// Shifts run 24, 16, 8, 0, so 0x01020304 is appended as 01 02 03 04.
inline void put_u32(Buffer& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_i32(Buffer& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }
inline void put_u64(Buffer& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_f64(Buffer& out, double v) { put_u64(out, std::bit_cast<std::uint64_t>(v)); }
inline void put_f32(Buffer& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }
// Appends the bare characters: no length and no terminator.
inline void put_tag(Buffer& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }
// Zero bytes until the length counted from `from` is a multiple of 4.
inline void pad_to_4(Buffer& out, std::size_t from) {
  while ((out.size() - from) % 4 != 0) out.push_back(0);
}

}  // namespace velumi::psd::bytes
