#pragma once
// PackBits encoding of the channels of an 8-bit RGBA image, one row at a
// time, as layered image files store them: per channel the row byte counts
// (big-endian u16, one a row) followed by the packed rows.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/image/decoded_image.h"
#include "psd/export_error.h"

namespace velumi::psd {

// The longest packed row a channel can state (its byte count is a u16).
inline constexpr std::size_t kMaxPackedRowBytes = 65535;

struct PsdChannel {
  std::int16_t id = 0;  // 0 red, 1 green, 2 blue, -1 alpha
  std::vector<std::uint8_t> data;
};

// Appends the PackBits form of one row to `out`: runs of 3 to 128 equal
// bytes as (1 - count, byte), everything else as literals of up to 128 bytes
// (count - 1, bytes); pairs stay inside literals and 0x80 is never written.
void packbits_row(std::span<const std::uint8_t> row, std::vector<std::uint8_t>& out);

// The channel id of a byte position within an RGBA pixel.
std::int16_t psd_channel_id(unsigned byte_position);

// Encodes the channels at `byte_positions` (0 red … 3 alpha) of an 8-bit
// RGBA image. A row whose packed form exceeds 65535 bytes fails with
// `InvalidChannelEncoding`, named by `name`.
PsdResult<std::vector<PsdChannel>> packbits_encode(const image::DecodedImage& rgba,
                                                   std::span<const unsigned> byte_positions,
                                                   std::string_view name);

// Incremental form of `packbits_encode` for all four channels, fed one RGBA
// row at a time so that a caller never needs the whole image in memory.
class PackBitsChannelEncoder {
 public:
  PackBitsChannelEncoder(std::uint32_t width, std::uint32_t height, std::string name);

  // Packs the next row (width × 4 bytes).
  PsdResult<void> add_row(std::span<const std::uint8_t> rgba_row);
  // The four channels (red, green, blue, alpha); valid after `height` rows.
  std::vector<PsdChannel> finish() &&;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t row_ = 0;
  std::string name_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> packed_;
  std::vector<std::uint16_t> counts_[4];
  std::vector<std::uint8_t> rows_[4];
};

}  // namespace velumi::psd
