// The primitives of the positional binary form: the varint table, the
// bounds of 32- and 64-bit varints, tags, floats with their exact bits,
// texts and the reserve cap.

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/binary_reader.h"
#include "app/store/binary_writer.h"

namespace velumi::app::store {
namespace {

Bytes varint(std::uint64_t v) {
  BinaryWriter w;
  w.write_varint(v);
  // take() is called on an rvalue, so the writer gives up its buffer and must not be used
  // afterwards.
  return std::move(w).take();
}

TEST(StoreBinary, VarintGoldenTable) {
  // Seven bits go into each byte, lowest first, and the top bit says that more follow. For 300 the
  // low seven bits are 0x2C, written as 0xAC, and 300 >> 7 = 2 ends it. The largest 64-bit value
  // fills nine bytes with 63 bits and leaves one bit for the tenth.
  const struct {
    std::uint64_t value;
    Bytes bytes;
  } rows[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(varint(row.value), row.bytes) << row.value;
    BinaryReader r(row.bytes);
    auto read = r.read_u64();
    ASSERT_TRUE(read) << row.value;
    EXPECT_EQ(*read, row.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(StoreBinary, VarintBoundsAndLongForms) {
  enum Width { u32, u64 };
  const struct {
    Width width;
    Bytes bytes;
    // Set when the read must succeed; the error column is then not looked at. When empty, the read
    // must fail with that error.
    std::optional<std::uint64_t> value;
    CodecErrorKind error;
  } rows[] = {
      {u64, {0x80, 0x00}, 0, {}},
      {u32, {0x80, 0x00}, 0, {}},
      {u64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, {},
       CodecErrorKind::BadVarint},
      {u64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, {},
       CodecErrorKind::BadVarint},
      {u64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, {}},
      {u32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, {}, CodecErrorKind::BadVarint},
      {u32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu, {}},
      {u32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, {}, CodecErrorKind::BadVarint},
      {u32, {0x80, 0x80}, {}, CodecErrorKind::UnexpectedEnd},
      {u64, {}, {}, CodecErrorKind::UnexpectedEnd},
  };
  for (const auto& row : rows) {
    BinaryReader r(row.bytes);
    CodecResult<std::uint64_t> read = r.read_u64();
    if (row.width == u32) {
      // Needs its own reader, because the 64-bit read above has already used up bytes of the
      // first. Its result replaces that one.
      BinaryReader r32(row.bytes);
      auto narrow = r32.read_u32();
      // Widens the value or carries the error over, so that both widths share the checks below.
      read = narrow ? CodecResult<std::uint64_t>(*narrow)
                    : CodecResult<std::uint64_t>(std::unexpected(narrow.error()));
    }
    if (row.value) {
      ASSERT_TRUE(read) << ::testing::PrintToString(row.bytes);
      EXPECT_EQ(*read, *row.value);
    } else {
      ASSERT_FALSE(read) << ::testing::PrintToString(row.bytes);
      EXPECT_EQ(read.error().kind, row.error) << ::testing::PrintToString(row.bytes);
    }
  }
}

TEST(StoreBinary, VarintRoundTripsEveryWidth) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The random shift of 0 to 63 spreads the values over all lengths; unshifted, nearly all would
    // need nine or ten bytes.
    const std::uint64_t v = rng() >> (rng() % 64);
    const Bytes bytes = varint(v);
    BinaryReader r(bytes);
    ASSERT_EQ(r.read_u64().value(), v);
    // shortest form: the last byte is never 00 unless the value is 0
    if (v != 0) {
      EXPECT_NE(bytes.back(), 0);
    }
  }
}

TEST(StoreBinary, TagsBooleansAndClearables) {
  BinaryWriter w;
  w.write_bool(true);
  w.write_option_tag(false);
  w.write_clearable_tags(ClearableState::keep);
  w.write_clearable_tags(ClearableState::clear);
  w.write_clearable_tags(ClearableState::set);
  // The bool is 01 and the absent option 00. Then keep is a single 00, clear is 01 00 and set is
  // 01 01. Nothing in the bytes tells these kinds apart, so they must be read in the order they
  // were written.
  EXPECT_EQ(w.bytes(), (Bytes{0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01}));
  BinaryReader r(w.bytes());
  EXPECT_TRUE(r.read_bool().value());
  EXPECT_FALSE(r.read_option_tag().value());
  EXPECT_EQ(r.read_clearable_tags().value(), ClearableState::keep);
  EXPECT_EQ(r.read_clearable_tags().value(), ClearableState::clear);
  EXPECT_EQ(r.read_clearable_tags().value(), ClearableState::set);

  const Bytes bad{0x02};
  EXPECT_EQ(BinaryReader(bad).read_bool().error().kind, CodecErrorKind::BadBool);
  EXPECT_EQ(BinaryReader(bad).read_option_tag().error().kind, CodecErrorKind::BadOptionTag);
  // The outer tag is valid and the inner one is not, so the second byte is checked as strictly as
  // the first.
  const Bytes bad_inner{0x01, 0x02};
  EXPECT_EQ(BinaryReader(bad_inner).read_clearable_tags().error().kind,
            CodecErrorKind::BadOptionTag);
  const Bytes cut{0x01};
  EXPECT_EQ(BinaryReader(cut).read_clearable_tags().error().kind, CodecErrorKind::UnexpectedEnd);
}

TEST(StoreBinary, FloatsKeepTheirExactBits) {
  const std::uint32_t patterns[] = {0x00000000, 0x80000000, 0x7FC00000, 0x7FC00001, 0xFFC12345,
                                    0x7F800001, 0x7F800000, 0x00000001, 0x3F800000};
  for (const std::uint32_t bits : patterns) {
    BinaryWriter w;
    w.write_f32(std::bit_cast<float>(bits));
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w.bytes()[0], bits & 0xFF);  // little-endian
    BinaryReader r(w.bytes());
    // Compared as bits, because a NaN is not equal even to itself and the two zeros compare equal
    // although their signs differ.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.read_f32().value()), bits);
  }
  const Bytes short_float{1, 2, 3};
  EXPECT_EQ(BinaryReader(short_float).read_f32().error().kind, CodecErrorKind::UnexpectedEnd);
}

TEST(StoreBinary, Texts) {
  BinaryWriter w;
  w.write_text("hi");
  w.write_text("");
  w.write_text("日本語");
  // The length before the text counts bytes, not characters: 2 for "hi", but 9 for the three
  // Japanese characters.
  EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().begin() + 3), (Bytes{0x02, 0x68, 0x69}));
  BinaryReader r(w.bytes());
  EXPECT_EQ(r.read_text().value(), "hi");
  EXPECT_EQ(r.read_text().value(), "");
  EXPECT_EQ(r.read_text().value(), "日本語");

  const struct {
    Bytes bytes;
    CodecErrorKind error;
  } bad[] = {
      {{0x02, 0xFF, 0xFE}, CodecErrorKind::BadUtf8},
      {{0x02, 0xC0, 0x80}, CodecErrorKind::BadUtf8},              // overlong
      {{0x03, 0xED, 0xA0, 0x80}, CodecErrorKind::BadUtf8},        // surrogate
      {{0x04, 0xF4, 0x90, 0x80, 0x80}, CodecErrorKind::BadUtf8},  // above U+10FFFF
      {{0x02, 0xE6, 0x97}, CodecErrorKind::BadUtf8},              // cut sequence
      {{0x05, 0x61}, CodecErrorKind::UnexpectedEnd},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, CodecErrorKind::UnexpectedEnd},
  };
  for (const auto& row : bad) {
    auto read = BinaryReader(row.bytes).read_text();
    ASSERT_FALSE(read) << ::testing::PrintToString(row.bytes);
    EXPECT_EQ(read.error().kind, row.error) << ::testing::PrintToString(row.bytes);
  }
}

TEST(StoreBinary, ReserveHintNeverTrustsALargeCount) {
  const Bytes few(100, 0);
  BinaryReader r(few);
  // 50 items of 8 bytes would be 400 bytes in memory with only 100 left to read, yet the count is
  // accepted: the check assumes at least one input byte per item, not the item's size.
  EXPECT_EQ(r.reserve_hint(50, 8), 50u);
  EXPECT_EQ(r.reserve_hint(101, 1), 0u);  // more than the bytes left: cannot be true
  EXPECT_EQ(r.reserve_hint(std::numeric_limits<std::uint64_t>::max(), 1), 0u);
  const Bytes many(4 << 20, 0);
  BinaryReader big(many);
  // 3 Mi items fit in the 4 MiB left, so the count is believable and the cap takes over. It limits
  // bytes, not items, so items of 64 bytes get a 64th of the number.
  EXPECT_EQ(big.reserve_hint(3 << 20, 1), kMaxReserveBytes);
  EXPECT_EQ(big.reserve_hint(3 << 20, 64), kMaxReserveBytes / 64);
}

}  // namespace
}  // namespace velumi::app::store
