/*
 * Checks the descriptor writer and the type-tool block against bytes spelled out by hand. The
 * small helpers work in two directions: `bytes_of`, `f64` and `cat` build expected bytes, while
 * `find`, `f64_at` and `f32_at` locate and decode fields in written ones. Short outputs are
 * compared whole. The long block is walked instead, each offset being derived from a found key
 * plus the sizes of the fields behind it.
 */
#include "psd/descriptor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "psd/engine_data.h"
#include "psd/tests/big_endian_at.h"

namespace velumi::psd {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Shifting from the top byte down gives big-endian order whatever the byte order of the machine.
Bytes f64(double v) {
  auto u = std::bit_cast<std::uint64_t>(v);
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
  return out;
}

// The inverse of `f64`: the high half comes first.
double f64_at(const Bytes& b, std::size_t at) {
  std::uint64_t u = (std::uint64_t{u32_at(b, at)} << 32) | u32_at(b, at + 4);
  return std::bit_cast<double>(u);
}

float f32_at(const Bytes& b, std::size_t at) { return std::bit_cast<float>(u32_at(b, at)); }

// The result counts from the start of `haystack`, not from `from`, so offsets can be added to it
// directly.
std::size_t find(const Bytes& haystack, std::string_view needle, std::size_t from = 0) {
  auto it = std::search(haystack.begin() + static_cast<std::ptrdiff_t>(from), haystack.end(), needle.begin(),
                        needle.end());
  return it == haystack.end() ? std::string::npos : static_cast<std::size_t>(it - haystack.begin());
}

// Four-character ids normally take a zero length, but "warp", "time", "hold" and "list" are
// written with their length of 4. "Warp" shows that case matters, and "Rgh" that a shorter id is
// not padded.
TEST(Descriptor, IdsAreWrittenShortOrLengthPrefixed) {
  struct Case {
    const char* id;
    Bytes bytes;
  } cases[] = {
      {"Txt ", cat({{0, 0, 0, 0}, bytes_of("Txt ")})},
      {"warp", cat({{0, 0, 0, 4}, bytes_of("warp")})},
      {"time", cat({{0, 0, 0, 4}, bytes_of("time")})},
      {"hold", cat({{0, 0, 0, 4}, bytes_of("hold")})},
      {"list", cat({{0, 0, 0, 4}, bytes_of("list")})},
      {"Warp", cat({{0, 0, 0, 0}, bytes_of("Warp")})},
      {"textGridding", cat({{0, 0, 0, 12}, bytes_of("textGridding")})},
      {"Rgh", cat({{0, 0, 0, 3}, bytes_of("Rgh")})},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_descriptor_id(out, c.id);
    EXPECT_EQ(out, c.bytes) << c.id;
  }
}

// One item of each value kind, with the text kind twice. The count before a text includes its
// terminator: "A" counts 2, and the emoji, a surrogate pair, counts 3.
TEST(Descriptor, EveryValueKindIsEncodedExactly) {
  PsdDescriptor inner{.name = "", .class_id = "bounds", .items = {}};
  push_descriptor_item(inner, "Left", {PsdUnitFloat{2.5}});
  PsdDescriptor d{.name = "", .class_id = "TxLr", .items = {}};
  push_descriptor_item(d, "Txt ", {std::string("A")});
  push_descriptor_item(d, "Emoj", {std::string("\xF0\x9F\x98\x80")});
  push_descriptor_item(d, "Ornt", {PsdDescriptorEnum{.type = "Ornt", .value = "Vrtc"}});
  push_descriptor_item(d, "TextIndex", {std::int32_t{-2}});
  push_descriptor_item(d, "warpValue", {0.5});
  push_descriptor_item(d, "EngineData", {PsdRawData{{1, 2, 3}}});
  push_descriptor_item(d, "bounds", descriptor_object(inner));
  // The byte already in the buffer must survive, which shows that the writer appends.
  Bytes out{9};
  ASSERT_TRUE(write_action_descriptor(out, d).has_value());
  const Bytes expected = cat({
      {9},
      {0, 0, 0, 1, 0, 0},  // empty name: count 1, no units, terminator
      {0, 0, 0, 0}, bytes_of("TxLr"), {0, 0, 0, 7},
      {0, 0, 0, 0}, bytes_of("Txt "), bytes_of("TEXT"), {0, 0, 0, 2, 0, 0x41, 0, 0},
      {0, 0, 0, 0}, bytes_of("Emoj"), bytes_of("TEXT"), {0, 0, 0, 3, 0xD8, 0x3D, 0xDE, 0x00, 0, 0},
      {0, 0, 0, 0}, bytes_of("Ornt"), bytes_of("enum"), {0, 0, 0, 0}, bytes_of("Ornt"), {0, 0, 0, 0}, bytes_of("Vrtc"),
      {0, 0, 0, 9}, bytes_of("TextIndex"), bytes_of("long"), {0xFF, 0xFF, 0xFF, 0xFE},
      {0, 0, 0, 9}, bytes_of("warpValue"), bytes_of("doub"), {0x3F, 0xE0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 10}, bytes_of("EngineData"), bytes_of("tdta"), {0, 0, 0, 3, 1, 2, 3},
      {0, 0, 0, 6}, bytes_of("bounds"), bytes_of("Objc"),
      {0, 0, 0, 1, 0, 0}, {0, 0, 0, 6}, bytes_of("bounds"), {0, 0, 0, 1},
      {0, 0, 0, 0}, bytes_of("Left"), bytes_of("UntF"), bytes_of("#Pxl"), f64(2.5),
  });
  EXPECT_EQ(out, expected);
}

TEST(Descriptor, BadIdsFailTheWholeWrite) {
  struct Case {
    PsdDescriptor descriptor;
    const char* message;
  } cases[] = {
      {{.name = "", .class_id = "", .items = {}}, "invalid descriptor data: descriptor IDs must not be empty"},
      {{.name = "", .class_id = "ok", .items = {{"", {std::int32_t{1}}}}},
       "invalid descriptor data: descriptor IDs must not be empty"},
      {{.name = "", .class_id = "ok", .items = {{"k\xC3\xA9\"\\\n\t\x01", {std::int32_t{1}}}}},
       "invalid descriptor data: descriptor IDs must be ASCII: \"k\xC3\xA9\\\"\\\\\\n\\t\\u{1}\""},
      {{.name = "", .class_id = "ok", .items = {{"key", {PsdDescriptorEnum{.type = "t", .value = "\xE6\x97\xA5"}}}}},
       "invalid descriptor data: descriptor IDs must be ASCII: \"\xE6\x97\xA5\""},
  };
  for (const Case& c : cases) {
    Bytes out;
    auto written = write_action_descriptor(out, c.descriptor);
    ASSERT_FALSE(written.has_value()) << c.message;
    EXPECT_EQ(written.error().message(), c.message);
  }
}

PsdTypeData layer_type(bool vertical) {
  PsdTypeData t;
  t.text = "Hi";
  t.font_names = {"AdobeInvisFont", "ArialMT"};
  t.font_index = 1;
  t.font_size = 20;
  t.box_width = 50;
  t.box_height = 30;
  t.bounds = {10.25, 20.5, 60.25, 50.5};
  // A quarter turn makes sine 1 and cosine almost 0, so swapped or wrongly signed matrix entries
  // show up.
  const double theta = 90 * 0.017453292519943295;
  t.transform = {std::cos(theta), std::sin(theta), -std::sin(theta), std::cos(theta), 10.25, 20.5};
  t.text_index = 2;
  t.vertical = vertical;
  return t;
}

TEST(Descriptor, TypeToolBlockHoldsTransformDescriptorsAndBounds) {
  for (bool vertical : {false, true}) {
    const PsdTypeData t = layer_type(vertical);
    auto block = write_type_tool_block(t);
    ASSERT_TRUE(block.has_value());
    const Bytes& b = *block;
    EXPECT_EQ(b.size() % 4, 0u);
    EXPECT_EQ((Bytes{b[0], b[1]}), (Bytes{0, 1}));
    // Six doubles from byte 2 end at byte 50, where the next check starts. They are compared
    // exactly, as their bits are only copied.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f64_at(b, 2 + i * 8), t.transform[i]) << i;
    EXPECT_EQ((Bytes(b.begin() + 50, b.begin() + 56)), (Bytes{0, 50, 0, 0, 0, 16}));
    // The text descriptor: empty name, class TxLr, eight items, "Txt " first.
    EXPECT_EQ((Bytes(b.begin() + 56, b.begin() + 78)),
              cat({{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, bytes_of("TxLr"), {0, 0, 0, 8, 0, 0, 0, 0}}));
    const std::string orientation = vertical ? "Vrtc" : "Hrzn";
    const std::size_t ornt = find(b, "Orntenum");
    ASSERT_NE(ornt, std::string::npos);
    // The key and "enum" take 8 bytes, the type id 8 (zero length and four letters) and the zero
    // length of the value 4: 20 in all.
    EXPECT_EQ(find(b, orientation, ornt + 8), ornt + 20);
    const std::size_t rotate = find(b, "warpRotateenum");
    ASSERT_NE(rotate, std::string::npos);
    // The same sum with a key and kind of 14 bytes: 14 + 8 + 4 = 26.
    EXPECT_EQ(find(b, orientation, rotate), rotate + 26);
    EXPECT_NE(find(b, "antiAliasSharp"), std::string::npos);
    EXPECT_NE(find(b, "textGridding"), std::string::npos);
    EXPECT_NE(find(b, "warpNone"), std::string::npos);
    // The engine data is embedded byte for byte.
    const std::size_t engine = find(b, "EngineDatatdta");
    ASSERT_NE(engine, std::string::npos);
    const Bytes data = write_engine_data(t);
    // The 14 letters of key and kind are followed by a four-byte length, so the data starts at 18.
    ASSERT_EQ(u32_at(b, engine + 14), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(engine + 18)));
    // After the engine data: the warp descriptor, then top, left, bottom,
    // right as f32 and the padding.
    const std::size_t warp = engine + 18 + data.size();
    EXPECT_EQ((Bytes(b.begin() + warp, b.begin() + warp + 20)),
              cat({{0, 1, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4}, bytes_of("warp")}));
    // The text descriptor has "Btom" entries of its own, so the search starts behind "warpRotate",
    // which lies in the warp descriptor.
    const std::size_t last_bounds = find(b, "Btom", find(b, "warpRotate"));
    // Skips the key, "UntF", "#Pxl" and the double to reach the first byte after the descriptor.
    const std::size_t tail = last_bounds + 4 + 4 + 4 + 8;
    EXPECT_EQ(f32_at(b, tail), 20.5f);
    EXPECT_EQ(f32_at(b, tail + 4), 10.25f);
    EXPECT_EQ(f32_at(b, tail + 8), 50.5f);
    EXPECT_EQ(f32_at(b, tail + 12), 60.25f);
    // Four floats take 16 bytes; what is left can only be padding to a multiple of 4.
    EXPECT_LT(b.size() - (tail + 16), 4u);
    // Both bounds objects of the text descriptor and the warp's hold the box.
    std::size_t lefts = 0;
    // The double starts right after the 12 letters of the match.
    for (std::size_t at = find(b, "LeftUntF#Pxl"); at != std::string::npos; at = find(b, "LeftUntF#Pxl", at + 1)) {
      EXPECT_EQ(f64_at(b, at + 12), 10.25);
      ++lefts;
    }
    EXPECT_EQ(lefts, 3u);
  }
}

}  // namespace
}  // namespace velumi::psd
