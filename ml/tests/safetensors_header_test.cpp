/*
 * Feeds hand-made file images to parse_safetensors_header and checks either the parsed entries or
 * the error text. file_image puts a length field before the JSON and zero bytes after it, so a
 * test controls the header and the data size separately. The result carries a header on success
 * and a message on failure, and the tests print that message when a parse fails unexpectedly.
 * Tensor contents do not matter here; only names, types, shapes and offsets do.
 */
#include "ml/common/weights/safetensors_header.h"

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velumi::ml {
namespace {

// A file image: length field, `json`, then `data_bytes` zero bytes.
std::vector<std::uint8_t> file_image(const std::string& json, std::size_t data_bytes) {
  std::vector<std::uint8_t> bytes(8);
  std::uint64_t length = json.size();
  // The length is written least significant byte first by shifting, so the image is the same on
  // any host. A JSON text of 300 bytes would give 44, 1, then six zeros.
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
  bytes.insert(bytes.end(), json.begin(), json.end());
  bytes.resize(bytes.size() + data_bytes);
  return bytes;
}

TEST(SafetensorsHeader, ReadsEntriesMetadataAndDataStart) {
  // The header mixes several legal oddities: tensors listed out of data order, a scalar with an
  // empty shape that still takes 8 bytes, an empty tensor whose offsets are both 36, and trailing
  // spaces.
  std::string json =
      R"({"__metadata__":{"format":"pt"},"b":{"dtype":"F16","shape":[2,3],"data_offsets":[16,28]},)"
      R"("a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},"s":{"dtype":"I64","shape":[],"data_offsets":[28,36]},)"
      R"("e":{"dtype":"BF16","shape":[0,5],"data_offsets":[36,36]}}   )";
  auto image = file_image(json, 36);
  auto parse = parse_safetensors_header(image);
  ASSERT_TRUE(parse.header) << parse.error;
  const auto& h = *parse.header;
  // The trailing spaces count towards the header length, so the data begins after them.
  EXPECT_EQ(h.data_start, 8 + json.size());
  ASSERT_EQ(h.tensors.size(), 4u);
  // Entries keep the order of the header, not of their offsets: `b` comes first though its data
  // starts at 16. The metadata object is kept apart and is not counted among the four tensors.
  EXPECT_EQ(h.tensors[0].name, "b");
  EXPECT_EQ(h.tensors[0].dtype, DType::f16);
  EXPECT_EQ(h.tensors[0].shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(h.tensors[0].begin, 16u);
  EXPECT_EQ(h.tensors[0].end, 28u);
  EXPECT_TRUE(h.tensors[2].shape.empty());
  ASSERT_EQ(h.metadata.size(), 1u);
  EXPECT_EQ(h.metadata[0], (std::pair<std::string, std::string>{"format", "pt"}));
}

TEST(SafetensorsHeader, DecodesEscapedNames) {
  auto image = file_image(R"({"a\u00e9\ud83d\ude00\"\n":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", 1);
  auto parse = parse_safetensors_header(image);
  ASSERT_TRUE(parse.header) << parse.error;
  EXPECT_EQ(parse.header->tensors[0].name, "a\xC3\xA9\xF0\x9F\x98\x80\"\n");
}

TEST(SafetensorsHeader, RefusesMalformedFilesWithClearErrors) {
  struct Case {
    std::string what;
    std::vector<std::uint8_t> image;
    // A fragment that must occur in the message, which lets a case leave out details such as the
    // byte position.
    std::string error;
  };
  // Shape and offsets are pasted in as raw JSON text, so cases can pass negative, fractional or
  // surplus numbers. The doubled braces are fmt's escape for a literal one.
  auto entry = [](const char* name, const char* dtype, const char* shape, const char* offsets) {
    return fmt::format(R"("{}":{{"dtype":"{}","shape":{},"data_offsets":{}}})", name, dtype, shape, offsets);
  };
  std::vector<std::uint8_t> huge_length(16, 0);
  // Byte 5 has weight 2^40, and 16 * 2^40 is 17592186044416. The image is only 16 bytes long, so
  // the expected message also shows that the length limit is tested before the file size.
  huge_length[5] = 0x10;  // 2^44 bytes
  // Some numbers sit right at a boundary. The shape 4294967296 by 4294967296 has 2^64 elements,
  // which would wrap to 0 in 64 bits and must be reported as too large instead.
  // 18446744073709551616 is one more than an unsigned 64-bit integer holds. The bytes C0 80 are an
  // overlong form of the zero character, which UTF-8 forbids. In the contained overlap, `b` and
  // `c` both lie inside `a`, and the expected text leaves open which of them is named.
  std::vector<Case> cases = {
      {"empty file", {}, "file of 0 bytes is too short for a safetensors header"},
      {"short length", {1, 0, 0}, "file of 3 bytes is too short for a safetensors header"},
      {"header past end", {100, 0, 0, 0, 0, 0, 0, 0, '{', '}'},
       "safetensors header of 100 bytes runs past the end of the file (10 bytes)"},
      {"header too long", huge_length, "safetensors header length 17592186044416 exceeds the limit of 104857600 bytes"},
      {"truncated data", file_image("{" + entry("w", "F32", "[2,2]", "[0,16]") + "}", 12),
       "tensor `w` has data offsets [0, 16] past the end of the data (12 bytes)"},
      {"offsets past end", file_image("{" + entry("w", "F32", "[1]", "[40,44]") + "}", 16),
       "tensor `w` has data offsets [40, 44] past the end of the data (16 bytes)"},
      {"backwards offsets", file_image("{" + entry("w", "F32", "[1]", "[8,4]") + "}", 16),
       "tensor `w` has data offsets [8, 4] that end before they begin"},
      {"overlap", file_image("{" + entry("a", "F32", "[2]", "[0,8]") + "," + entry("b", "F32", "[2]", "[4,12]") + "}", 12),
       "tensor `b` overlaps tensor `a` in the data"},
      {"contained overlap",
       file_image("{" + entry("a", "F32", "[4]", "[0,16]") + "," + entry("b", "F32", "[1]", "[4,8]") + "," +
                      entry("c", "F32", "[1]", "[8,12]") + "}",
                  16),
       "overlaps tensor `a`"},
      {"size mismatch", file_image("{" + entry("w", "F32", "[3]", "[0,8]") + "}", 8),
       "tensor `w` holds 8 bytes but shape [3] of F32 needs 12"},
      {"shape overflow", file_image("{" + entry("w", "F32", "[4294967296,4294967296]", "[0,8]") + "}", 8),
       "tensor `w` holds 8 bytes but shape [4294967296, 4294967296] of F32 needs more than the file"},
      {"unknown dtype", file_image("{" + entry("w", "F12", "[1]", "[0,4]") + "}", 4),
       "tensor `w` has unknown element type `F12`"},
      {"negative dim", file_image("{" + entry("w", "F32", "[-1]", "[0,4]") + "}", 4),
       "expected a non-negative integer"},
      {"float dim", file_image("{" + entry("w", "F32", "[1.0]", "[0,4]") + "}", 4), "expected a non-negative integer"},
      {"three offsets", file_image("{" + entry("w", "F32", "[1]", "[0,4,4]") + "}", 4),
       "tensor `w` has 3 data offsets instead of 2"},
      {"duplicate tensor", file_image("{" + entry("w", "U8", "[1]", "[0,1]") + "," + entry("w", "U8", "[1]", "[1,2]") + "}", 2),
       "duplicate tensor `w` in safetensors header"},
      {"missing member", file_image(R"({"w":{"dtype":"F32","shape":[1]}})", 4), "tensor `w` lacks member `data_offsets`"},
      {"unknown member", file_image(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4],"x":1}})", 4),
       "tensor `w` has unknown member `x`"},
      {"repeated member", file_image(R"({"w":{"dtype":"F32","dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4),
       "tensor `w` repeats member `dtype`"},
      {"not an object", file_image("[]", 0), "invalid safetensors header at byte 0: expected `{`"},
      {"trailing text", file_image("{} x", 0), "invalid safetensors header at byte 3: unexpected text after the header object"},
      {"unterminated", file_image(R"({"w":{"dtype":"F32)", 0), "unterminated text"},
      {"invalid utf-8", file_image("{\"\xC0\x80\":{}}", 0), "invalid UTF-8 in text"},
      {"lone surrogate", file_image(R"({"\ud800":{}})", 0), "lone high surrogate in escape"},
      {"metadata not text", file_image(R"({"__metadata__":{"a":1}})", 0), "expected `\"`"},
      {"integer too large", file_image("{" + entry("w", "F32", "[18446744073709551616]", "[0,4]") + "}", 4),
       "integer too large"},
  };
  for (const auto& c : cases) {
    auto parse = parse_safetensors_header(c.image);
    // These are EXPECT checks, so one failing case does not hide the rest, and its label says
    // which one it was.
    EXPECT_FALSE(parse.header) << c.what;
    EXPECT_NE(parse.error.find(c.error), std::string::npos) << c.what << ": " << parse.error;
  }
}

}  // namespace
}  // namespace velumi::ml
