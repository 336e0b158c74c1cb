/*
 * Checks the Base64 encoder and decoder against fixed texts, refused inputs and round trips, in
 * the standard padded form and the URL-safe form without padding.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text/base64.h"

namespace velumi {
namespace {

constexpr auto kStd = Base64Alphabet::standard;
constexpr auto kUrl = Base64Alphabet::url_safe;
constexpr auto kNone = Base64Padding::none;
constexpr auto kPad = Base64Padding::required;

TEST(Base64, EncodesRfc4648VectorsInBothAlphabetsAndPaddings) {
  const struct {
    std::string bytes;
    std::string padded;
  } rows[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& row : rows) {
    EXPECT_EQ(encode_base64(row.bytes), row.padded);
    // Without a `=`, `find` gives `npos` and the whole text is kept: `Zg==` becomes `Zg`, `Zm9v`
    // stays. No row contains a character that differs between alphabets, so `bare` serves the
    // URL-safe one too.
    std::string bare = row.padded.substr(0, row.padded.find('='));
    EXPECT_EQ(encode_base64(row.bytes, kUrl, kNone), bare);
    EXPECT_EQ(decode_base64(row.padded), row.bytes) << row.padded;
    EXPECT_EQ(decode_base64(bare, kUrl, kNone), row.bytes) << bare;
  }
  // The bits split into 62, 63 and 60 (zero-filled), and 62 and 63 are where the alphabets differ.
  EXPECT_EQ(encode_base64("\xfb\xff", kStd), "+/8=");
  EXPECT_EQ(encode_base64("\xfb\xff", kUrl), "-_8=");
}

TEST(Base64, RefusesEveryTextThatIsNotTheOneStrictForm) {
  const struct {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    // `std::nullopt` means refusal. `Zh==` would give the same byte as `Zg==` if its spare low
    // bits (0001) were ignored, so accepting it would allow two texts for one value.
    std::optional<std::string> bytes;
  } rows[] = {
      {"-_8", kUrl, kNone, std::string("\xfb\xff")},
      {"+/8=", kStd, kPad, std::string("\xfb\xff")},
      {"+/8", kUrl, kNone, std::nullopt},   // the other alphabet
      {"-_8=", kStd, kPad, std::nullopt},
      {"Zg==", kUrl, kNone, std::nullopt},  // padding where none is allowed
      {"Zg", kStd, kPad, std::nullopt},     // missing padding
      {"Zg=", kStd, kPad, std::nullopt},    // incomplete padding
      {"Zh==", kStd, kPad, std::nullopt},   // non-zero unused bits
      {"Zh", kUrl, kNone, std::nullopt},
      {"Zm9=", kStd, kPad, std::nullopt},
      {"Z", kUrl, kNone, std::nullopt},     // one character cannot make a byte
      {"Z===", kStd, kPad, std::nullopt},
      {"Zg==Zg==", kStd, kPad, std::nullopt},  // data after the padding
      {"Zm 9v", kUrl, kNone, std::nullopt},    // white space
      {"Zm9v\n", kStd, kPad, std::nullopt},
      {"====", kStd, kPad, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_base64(row.text, row.alphabet, row.padding), row.bytes) << row.text;
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Lengths 256, 255 and 254 leave 1, 0 and 2 bytes after the last full group of three, covering
  // each padding case.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string part = bytes.substr(cut);
    EXPECT_EQ(decode_base64(encode_base64(part)), part);
    EXPECT_EQ(decode_base64(encode_base64(part, kUrl, kNone), kUrl, kNone), part);
  }
}

}  // namespace
}  // namespace velumi
