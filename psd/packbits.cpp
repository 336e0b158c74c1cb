/*
 * Turns interleaved RGBA rows into one packed byte stream per channel. `packbits_row` does the
 * compression; `PackBitsChannelEncoder` feeds it row by row and `packbits_encode` from a whole
 * image. Both pick out one channel of a row, pack it, check that the size fits a u16, and keep
 * counts and packed rows apart until the end, since all counts come first in the output.
 */
#include "psd/packbits.h"

#include <algorithm>

#include "psd/layer_bounds.h"

namespace velumi::psd {

namespace {

// Length of the run of equal bytes starting at `at`, at most 128.
std::size_t run_length(std::span<const std::uint8_t> row, std::size_t at) {
  // The cap keeps the header of a run in range: 128 equal bytes give 1 - 128 = -127, stored as
  // 0x81.
  std::size_t end = std::min(row.size(), at + 128);
  std::size_t i = at + 1;
  while (i < end && row[i] == row[at]) ++i;
  return i - at;
}

}  // namespace

// Works greedily from left to right: a run if three equal bytes start here, else a literal. The
// row 5 5 5 5 1 2 becomes FD 05 (1 - 4 = -3) and then 01 01 02. An empty row appends nothing.
void packbits_row(std::span<const std::uint8_t> row, std::vector<std::uint8_t>& out) {
  std::size_t at = 0;
  while (at < row.size()) {
    if (row.size() - at >= 2) {
      std::size_t run = run_length(row, at);
      if (run >= 3) {
        out.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(run)));
        out.push_back(row[at]);
        at += run;
        continue;
      }
    }
    std::size_t end = at;
    // A literal stops where a run of three or more equal bytes begins.
    while (end < row.size() && end - at < 128) {
      // A run at `at` itself was ruled out above, so a literal takes at least one byte and the
      // outer loop moves on. The test on `end + 2` keeps the look-ahead inside the row.
      if (end > at && end + 2 < row.size() && row[end] == row[end + 1] && row[end] == row[end + 2]) break;
      ++end;
    }
    out.push_back(static_cast<std::uint8_t>(end - at - 1));
    out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(at),
               row.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
}

std::int16_t psd_channel_id(unsigned byte_position) {
  return byte_position == 3 ? std::int16_t{-1} : static_cast<std::int16_t>(byte_position);
}

PackBitsChannelEncoder::PackBitsChannelEncoder(std::uint32_t width, std::uint32_t height, std::string name)
    : width_(width), height_(height), name_(std::move(name)) {
  scratch_.resize(width);
  for (auto& counts : counts_) counts.reserve(height);
}

PsdResult<void> PackBitsChannelEncoder::add_row(std::span<const std::uint8_t> rgba_row) {
  for (unsigned c = 0; c < 4; ++c) {
    for (std::uint32_t x = 0; x < width_; ++x) scratch_[x] = rgba_row[std::size_t{x} * 4 + c];
    // `packbits_row` appends, so the buffer must be emptied for each channel.
    packed_.clear();
    packbits_row(scratch_, packed_);
    if (packed_.size() > kMaxPackedRowBytes)
      return std::unexpected(PsdExportError::invalid_channel_encoding(name_, row_, packed_.size()));
    counts_[c].push_back(static_cast<std::uint16_t>(packed_.size()));
    rows_[c].insert(rows_[c].end(), packed_.begin(), packed_.end());
  }
  // Advances only after all four channels took the row, so an error names the row being packed.
  ++row_;
  return {};
}

std::vector<PsdChannel> PackBitsChannelEncoder::finish() && {
  std::vector<PsdChannel> channels(4);
  for (unsigned c = 0; c < 4; ++c) {
    auto& data = channels[c].data;
    channels[c].id = psd_channel_id(c);
    data.reserve(counts_[c].size() * 2 + rows_[c].size());
    for (std::uint16_t count : counts_[c]) {
      data.push_back(static_cast<std::uint8_t>(count >> 8));
      data.push_back(static_cast<std::uint8_t>(count));
    }
    data.insert(data.end(), rows_[c].begin(), rows_[c].end());
    // Swapping with an empty vector frees the memory, which `clear()` would keep; the packed rows
    // of at most one channel are held twice at a time.
    std::vector<std::uint8_t>().swap(rows_[c]);
  }
  return channels;
}

// The channels come back in the order of `byte_positions`, and the first row that is too long ends
// the whole call.
PsdResult<std::vector<PsdChannel>> packbits_encode(const image::DecodedImage& rgba,
                                                   std::span<const unsigned> byte_positions,
                                                   std::string_view name) {
  // The rows below are read by index: the pixels must be exactly the image's size.
  if (checked_image_bytes(rgba.width, rgba.height, 4) != rgba.pixels.size())
    return std::unexpected(PsdExportError::invalid_layer_bounds(std::string(name), rgba.width, rgba.height));
  std::vector<PsdChannel> channels;
  std::vector<std::uint8_t> row(rgba.width);
  std::vector<std::uint8_t> packed;
  for (unsigned c : byte_positions) {
    PsdChannel channel{.id = psd_channel_id(c), .data = {}};
    // The rows gather here while the counts go straight into `channel.data`; they are joined once
    // the last count is known.
    std::vector<std::uint8_t> rows;
    channel.data.reserve(std::size_t{rgba.height} * 2);
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
      const std::uint8_t* src = rgba.pixels.data() + std::size_t{y} * rgba.width * 4;
      for (std::uint32_t x = 0; x < rgba.width; ++x) row[x] = src[std::size_t{x} * 4 + c];
      packed.clear();
      packbits_row(row, packed);
      if (packed.size() > kMaxPackedRowBytes)
        return std::unexpected(PsdExportError::invalid_channel_encoding(std::string(name), y, packed.size()));
      channel.data.push_back(static_cast<std::uint8_t>(packed.size() >> 8));
      channel.data.push_back(static_cast<std::uint8_t>(packed.size()));
      rows.insert(rows.end(), packed.begin(), packed.end());
    }
    channel.data.insert(channel.data.end(), rows.begin(), rows.end());
    channels.push_back(std::move(channel));
  }
  return channels;
}

}  // namespace velumi::psd
