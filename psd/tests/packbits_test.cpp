/*
 * Checks PackBits compression at two levels: single rows against exact bytes, then whole RGBA
 * images split into channels. The image tests run the same pixels through the one-call encoder and
 * the row-at-a-time encoder, which must agree on the output and on which row is refused. The
 * row-at-a-time encoder takes rows from top to bottom and is consumed by finish().
 */
#include "psd/packbits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace velumi::psd {
namespace {

std::vector<std::uint8_t> repeat(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }
// Values wrap after 255, so the bytes are distinct only for n up to 256.
std::vector<std::uint8_t> distinct(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A header of n - 1 precedes n literal bytes, and 257 - n precedes one byte repeated n times:
// three zeros give 0xFE, 0. Both kinds stop at 128 bytes, so a 129th equal byte becomes a literal
// of one. A pair stays literal; three equal bytes start a run.
TEST(PackBits, RowsEncodeToTheExactBytes) {
  auto d130 = distinct(130);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> packed;
  } cases[] = {
      {"run then literal with a pair", {0, 0, 0, 1, 2, 2}, {0xFE, 0, 2, 1, 2, 2}},
      {"128 equal bytes", repeat(128, 7), {0x81, 7}},
      {"129 equal bytes", repeat(129, 7), {0x81, 7, 0x00, 7}},
      {"130 distinct bytes", d130,
       concat({{0x7F}, std::vector<std::uint8_t>(d130.begin(), d130.begin() + 128), {0x01, 128, 129}})},
      {"single byte", {9}, {0, 9}},
      {"a pair alone", {5, 5}, {1, 5, 5}},
      {"literal stops before a run", {1, 2, 3, 3, 3}, {1, 1, 2, 0xFE, 3}},
      {"empty row", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    packbits_row(c.row, out);
    EXPECT_EQ(out, c.packed) << c.what;
  }
}

// Each channel starts with one big-endian 16-bit packed length per row. Green has 0, 4, 0, 2: four
// bytes for the literal 1 2 3, two for the run of zeros.
TEST(PackBits, ChannelsCarryRowCountsThenRowsInChannelOrder) {
  image::DecodedImage rgba{.width = 3, .height = 2, .format = image::kRgba8, .pixels = {}};
  // row 0: red 10 10 10, green 1 2 3; row 1: all zero; alpha 255 everywhere.
  rgba.pixels = {10, 1, 0, 255, 10, 2, 0, 255, 10, 3, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  std::array<unsigned, 4> positions{0, 1, 2, 3};
  auto channels = packbits_encode(rgba, positions, "Layer");
  ASSERT_TRUE(channels.has_value());
  ASSERT_EQ(channels->size(), 4u);
  EXPECT_EQ((*channels)[0].id, 0);
  EXPECT_EQ((*channels)[3].id, -1);
  EXPECT_EQ((*channels)[0].data, (std::vector<std::uint8_t>{0, 2, 0, 2, 0xFE, 10, 0xFE, 0}));
  EXPECT_EQ((*channels)[1].data, (std::vector<std::uint8_t>{0, 4, 0, 2, 2, 1, 2, 3, 0xFE, 0}));
  EXPECT_EQ((*channels)[3].data, (std::vector<std::uint8_t>{0, 2, 0, 2, 0xFE, 255, 0xFE, 255}));

  // The row-at-a-time encoder gives the same channels.
  PackBitsChannelEncoder encoder(3, 2, "Layer");
  ASSERT_TRUE(encoder.add_row(std::span(rgba.pixels).subspan(0, 12)).has_value());
  ASSERT_TRUE(encoder.add_row(std::span(rgba.pixels).subspan(12, 12)).has_value());
  auto streamed = std::move(encoder).finish();
  for (int c = 0; c < 4; ++c) EXPECT_EQ(streamed[c].data, (*channels)[c].data) << c;
}

// A row of 66,000 distinct-ish pixels packs to more than 65,535 bytes: the
// encoder must refuse it, not truncate the u16 count.
TEST(PackBits, APackedRowBeyondTheCountLimitFails) {
  const std::uint32_t width = 66000;
  image::DecodedImage rgba{.width = width, .height = 2, .format = image::kRgba8, .pixels = {}};
  rgba.pixels.assign(std::size_t{width} * 2 * 4, 0);
  // Only green in row 1 is filled. Neighbours differ by 7 modulo 256, so no runs form and 66000
  // bytes need 516 literal headers, 66516 bytes in all. Row 0 stays zero and packs small, which
  // proves the error names the failing row, counted from 0.
  for (std::uint32_t x = 0; x < width; ++x) rgba.pixels[std::size_t{width} * 4 + x * 4 + 1] = static_cast<std::uint8_t>(x * 7);
  std::array<unsigned, 4> positions{0, 1, 2, 3};
  auto channels = packbits_encode(rgba, positions, "Wide");
  ASSERT_FALSE(channels.has_value());
  EXPECT_EQ(channels.error().kind, PsdExportErrorKind::invalid_channel_encoding);
  EXPECT_EQ(channels.error().row, 1u);
  EXPECT_EQ(channels.error().message(),
            fmt::format("RLE row 1 for Wide exceeded PSD limits ({} bytes)", channels.error().length));
  EXPECT_GT(channels.error().length, 65535u);

  PackBitsChannelEncoder encoder(width, 2, "Wide");
  ASSERT_TRUE(encoder.add_row(std::span(rgba.pixels).subspan(0, std::size_t{width} * 4)).has_value());
  // The failure must come from add_row itself, before finish() is reached.
  auto second = encoder.add_row(std::span(rgba.pixels).subspan(std::size_t{width} * 4));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().row, 1u);
}

}  // namespace
}  // namespace velumi::psd
