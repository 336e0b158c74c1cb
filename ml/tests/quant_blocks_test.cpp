// Our block dequantisation, element by element on hand-built blocks, and the
// panel-wise quantised product against dequantise-then-multiply.

#include <cstring>
#include <functional>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/quant/block_dequantize.h"
#include "ml/common/quant/quant_linear.h"
#include "ml/common/testing/quant_blocks.h"

namespace velumi::ml {
namespace {

// Checks block decoding and QuantLinear against answers the tests work out themselves. hand_block
// packs known quants into the bytes of one block and records the float each element must decode
// to; the first test decodes two copies of it and compares exactly. The two QuantLinear tests take
// random quantised matrices, expand them to dense F32, and hold forward against a plain matmul
// within a tolerance. Block scales are 1.0 wherever a half-float scale is stored, so the expected
// values are small whole numbers that floats hold exactly.
constexpr std::uint16_t kHalfOne = 0x3C00;

// The copy goes through memcpy because the offset need not be aligned for a 16-bit store. The
// block must already be sized to hold both bytes.
void put_half(std::vector<std::uint8_t>& block, std::size_t at, std::uint16_t bits) {
  std::memcpy(block.data() + at, &bits, 2);
}

// A block of one type whose element e holds quant q(e), with the expected
// decoded value of every element.
struct HandBlock {
  std::vector<std::uint8_t> bytes;
  std::vector<float> expected;
};

// The 6-bit scales and minima of the K formats' eight sub-blocks, chosen so
// that the high bits of sub-blocks 4–7 are used.
constexpr std::array<int, 8> kScales{1, 7, 13, 19, 33, 45, 57, 63};
// Index j belongs to the same sub-block as kScales[j]. Every entry must stay within 0 to 63, since
// put_k_scales has six bits for each.
constexpr std::array<int, 8> kMins{0, 5, 17, 31, 40, 50, 62, 3};

// Twelve bytes from offset 4 hold sixteen 6-bit numbers. Sub-blocks 0–3 keep theirs whole in the
// low six bits of bytes 4–11, whose top two bits carry the high bits of sub-blocks 4–7; the low
// nibbles of those go to bytes 12–15. For j = 0, scale 33 splits into 2 and 1 and minimum 40 into
// 2 and 8, so byte 4 is 1 | 2 << 6 = 129 and byte 12 is 1 | 8 << 4 = 129.
void put_k_scales(std::vector<std::uint8_t>& block) {
  for (int j = 0; j < 4; ++j) {
    block[4 + j] = static_cast<std::uint8_t>(kScales[j] | ((kScales[j + 4] >> 4) << 6));
    block[8 + j] = static_cast<std::uint8_t>(kMins[j] | ((kMins[j + 4] >> 4) << 6));
    block[12 + j] = static_cast<std::uint8_t>((kScales[j + 4] & 0xF) | ((kMins[j + 4] & 0xF) << 4));
  }
}

// Builds bytes and expected side by side from the same q, so the decoder under test plays no part
// in its own expected values. Each case zeroes the block first, because the nibbles and high bits
// are then merged in with |=.
HandBlock hand_block(std::uint32_t type) {
  HandBlock b;
  switch (type) {
    case 2:  // Q4_0
    case 3:  // Q4_1
    case 6:  // Q5_0
    case 7: {  // Q5_1
      const bool five = type == 6 || type == 7, with_min = type == 3 || type == 7;
      const int range = five ? 32 : 16;
      // The quants follow the scale, the optional minimum and the optional four bytes of fifth
      // bits, so they start at 2, 4, 6 or 8 for types 2, 3, 6 and 7.
      const std::size_t qs = 2 + (with_min ? 2 : 0) + (five ? 4 : 0);
      b.bytes.assign(qs + 16, 0);
      put_half(b.bytes, 0, kHalfOne);
      std::uint32_t qh = 0;
      for (int e = 0; e < 32; ++e) {
        // 7 is odd, so 32 elements hit each of 32 values once, or each of 16 values twice. In
        // Q5_0, e = 16 gives 115 % 32 = 19: nibble 3 goes in the upper half of the first quant
        // byte, bit 16 of qh is set, and 19 - 16 = 3 is expected.
        const int q = (e * 7 + 3) % range;  // runs through the whole range
        const int j = e % 16;
        b.bytes[qs + j] |= static_cast<std::uint8_t>((q & 0xF) << (e < 16 ? 0 : 4));
        if (q & 0x10) qh |= 1u << e;
        // The minimum's bytes stay zero, so types with one decode to q itself; the others are
        // centred by subtracting half the range.
        b.expected.push_back(static_cast<float>(with_min ? q : q - range / 2));
      }
      if (five) std::memcpy(b.bytes.data() + (with_min ? 4 : 2), &qh, 4);
      return b;
    }
    case 8: {  // Q8_0
      b.bytes.assign(34, 0);
      put_half(b.bytes, 0, kHalfOne);
      for (int e = 0; e < 32; ++e) {
        // Steps of 8 would end at 120; the extra 7 on the last element reaches the top of the
        // signed byte range.
        const int q = e * 8 - 128 + (e == 31 ? 7 : 0);  // −128 … 127
        b.bytes[2 + e] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
        b.expected.push_back(static_cast<float>(q));
      }
      return b;
    }
    case 12:  // Q4_K
    case 13: {  // Q5_K
      const bool five = type == 13;
      b.bytes.assign(five ? 176 : 144, 0);
      put_half(b.bytes, 0, kHalfOne);
      put_half(b.bytes, 2, kHalfOne);
      put_k_scales(b.bytes);
      const std::size_t qh = 16, ql = five ? 48 : 16;
      for (int e = 0; e < 256; ++e) {
        // Adding e / 32 shifts the pattern from one sub-block to the next. Without it all eight
        // would hold the same quants, as 32 * 5 is a multiple of both ranges, and a mix-up between
        // sub-blocks would be harder to see.
        const int q = (e * 5 + e / 32) % (five ? 32 : 16);
        const int sub = e / 32, pair = sub / 2, l = e % 32;
        // Two neighbouring sub-blocks share 32 bytes, the even one in the low nibbles and the odd
        // one in the high. In Q5_K, e = 37 has q = 186 % 32 = 26, sub 1 and l 5: nibble 10 goes in
        // the upper half of byte 53, bit 1 of byte 21 is set, and 7 * 26 - 5 = 177 is expected.
        b.bytes[ql + 32 * pair + l] |= static_cast<std::uint8_t>((q & 0xF) << (sub % 2 ? 4 : 0));
        if (q & 0x10) b.bytes[qh + l] |= static_cast<std::uint8_t>(1 << sub);
        b.expected.push_back(static_cast<float>(kScales[sub] * q - kMins[sub]));
      }
      return b;
    }
    case 14: {  // Q6_K
      b.bytes.assign(210, 0);
      put_half(b.bytes, 208, kHalfOne);
      // Each 16 elements have their own signed scale, from -70 to 65, so a decoder that read these
      // bytes as unsigned would fail.
      for (int i = 0; i < 16; ++i) b.bytes[192 + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(i * 9 - 70));
      for (int e = 0; e < 256; ++e) {
        const int q = (e * 3 + e / 64) % 64;
        const int half = e / 128, quarter = (e % 128) / 32, l = e % 32;
        // Low nibbles fill bytes 0–127 and the upper two bits bytes 128–191. For e = 200, q is 603
        // % 64 = 27, half 1, quarter 2 and l 8: 11 goes in the upper half of byte 72, 1 << 4 in
        // byte 168, and the expected value is 38 * (27 - 32) = -190.
        const std::size_t low = 64 * half + (quarter % 2 ? 32 : 0) + l;
        b.bytes[low] |= static_cast<std::uint8_t>((q & 0xF) << (quarter >= 2 ? 4 : 0));
        b.bytes[128 + 32 * half + l] |= static_cast<std::uint8_t>((q >> 4) << (2 * quarter));
        b.expected.push_back(static_cast<float>((e / 16) * 9 - 70) * static_cast<float>(q - 32));
      }
      return b;
    }
  }
  // A type with no case above comes back with both vectors empty, which the size checks in the
  // test below would report.
  return b;
}

TEST(QuantBlocks, EveryTypePlacesEveryElement) {
  for (std::uint32_t type : {2u, 3u, 6u, 7u, 8u, 12u, 13u, 14u}) {
    auto format = block_format(type);
    ASSERT_TRUE(format) << type;
    SCOPED_TRACE(std::string(format->name));
    HandBlock block = hand_block(type);
    // Both sizes must agree before decoding, because the decoder reads and writes by the format's
    // sizes, not by those of these vectors.
    ASSERT_EQ(block.bytes.size(), format->block_bytes);
    ASSERT_EQ(block.expected.size(), format->block_elements);
    // Two blocks in a row: the decoder steps by whole blocks.
    std::vector<std::uint8_t> two = block.bytes;
    two.insert(two.end(), block.bytes.begin(), block.bytes.end());
    std::vector<float> out(2 * format->block_elements);
    format->decode(two.data(), out.data(), 2);
    for (std::size_t e = 0; e < block.expected.size(); ++e) {
      ASSERT_EQ(out[e], block.expected[e]) << "element " << e;
      ASSERT_EQ(out[format->block_elements + e], block.expected[e]) << "element " << e << " of block 1";
    }
  }
  EXPECT_FALSE(block_format(10));  // Q2_K is not decoded
  EXPECT_FALSE(block_format(0));
}

// The cases take in both ends of the subnormal range, 2^-24 and 1023 * 2^-24, the largest finite
// half, and a value with a mixed mantissa. Infinity and NaN are tested apart, as a NaN never
// compares equal.
TEST(QuantBlocks, HalfFloatsConvertExactly) {
  struct Case {
    std::uint16_t bits;
    float value;
  };
  for (const Case& c : {Case{0x3C00, 1.0f}, Case{0xC000, -2.0f}, Case{0x0001, 0x1p-24f}, Case{0x03FF, 0x1.ff8p-15f},
                        Case{0x7BFF, 65504.0f}, Case{0x8000, -0.0f}, Case{0x3555, 0x1.554p-2f}})
    EXPECT_EQ(half_to_float(c.bits), c.value) << std::hex << c.bits;
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
}

TEST(QuantLinear, PanelProductMatchesDequantiseThenMultiply) {
  for (std::uint32_t type : {12u, 14u, 8u, 7u}) {
    SCOPED_TRACE(std::string(block_format(type)->name));
    constexpr std::int64_t kIn = 4096;
    // The 12 MiB scratch holds 768 rows of 4096 floats, so 1800 rows take
    // three panels, the last one partial.
    constexpr std::int64_t kOut = 1800;
    auto weight = testing::random_quant_matrix(type, kOut, kIn, type);
    auto linear = QuantLinear::build(weight, ComputeDevice::cpu());
    ASSERT_TRUE(linear) << linear.error().to_string();
    ASSERT_TRUE(linear->is_quantized());
    // These two checks guard the test itself: if the panel size changed so that one panel, or a
    // whole number of them, covered the matrix, the partial last panel would go untested.
    ASSERT_LT(linear->panel_rows(), kOut);
    ASSERT_NE(kOut % linear->panel_rows(), 0);
    at::Tensor dense = *expand_to_f32(*weight, ComputeDevice::cpu());
    // One row of x, a few, and 150.
    for (const auto& shape : std::vector<std::vector<std::int64_t>>{{kIn}, {37, kIn}, {1, 37, kIn}, {1, 150, kIn}}) {
      at::Tensor x = at::randn(shape);
      auto y = linear->forward(x);
      ASSERT_TRUE(y) << y.error().to_string();
      // The dense matrix is [out, in], so the map is x times its transpose, and matmul also fixes
      // the shape expected for one, two or three dimensions.
      at::Tensor expected = at::matmul(x, dense.t());
      ASSERT_EQ(y->sizes(), expected.sizes());
      // The sums run in another order: equal to 1e-5 of the output's scale.
      const float error = (*y - expected).abs().max().item<float>();
      // The bound is relative to the largest output, not to each element, because sums that nearly
      // cancel can have a large relative error of their own.
      EXPECT_LE(error, 1e-5f * expected.abs().max().item<float>());
    }
    // An input one column too wide must come back as an error result.
    EXPECT_FALSE(linear->forward(at::randn({3, kIn + 1})));
  }
}

// A tall matrix is multiplied in bands of rows, a wide one in bands of
// inputs whose products add up; both with a last, narrower panel.
TEST(QuantLinear, ManyRowsTakeBandsOfRowsOrOfInputs) {
  struct Case {
    std::uint32_t type;
    std::int64_t out, in;
    bool by_columns;
  };
  // 12 MiB holds 3072 rows of 1024 floats, so 3200 rows cannot fit in one panel.
  for (const Case& c : {Case{12, 3200, 1024, false}, Case{8, 3200, 1024, false}, Case{12, 1800, 4096, true},
                        Case{8, 1800, 4096, true}}) {
    SCOPED_TRACE(fmt::format("{} [{}, {}]", block_format(c.type)->name, c.out, c.in));
    auto weight = testing::random_quant_matrix(c.type, c.out, c.in, c.type + 1);
    auto linear = QuantLinear::build(weight, ComputeDevice::cpu());
    ASSERT_TRUE(linear) << linear.error().to_string();
    // A panel_columns of 0 marks a matrix split by rows. Checking the choice first makes sure each
    // case runs the path it is meant for, and the remainder check that its last panel is partial.
    if (c.by_columns) {
      ASSERT_GT(linear->panel_columns(), 0);
      ASSERT_NE(c.in % linear->panel_columns(), 0);
    } else {
      ASSERT_EQ(linear->panel_columns(), 0);
      ASSERT_NE(c.out % linear->panel_rows(), 0);
    }
    const at::Tensor dense = *expand_to_f32(*weight, ComputeDevice::cpu());
    const at::Tensor x = at::randn({2, 100, c.in});
    auto y = linear->forward(x);
    ASSERT_TRUE(y) << y.error().to_string();
    const at::Tensor expected = at::matmul(x, dense.t());
    ASSERT_EQ(y->sizes(), expected.sizes());
    EXPECT_LE((*y - expected).abs().max().item<float>(), 1e-5f * expected.abs().max().item<float>());
  }
}

}  // namespace
}  // namespace velumi::ml
