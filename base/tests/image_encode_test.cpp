/*
 * Encodes small images and decodes them again to check what each encoder keeps. The lossless
 * formats must return the exact pixels, though sometimes in a wider layout, while JPEG may drift
 * by a few levels. Input that a format cannot store, or whose buffer does not match its size, must
 * be refused. The round trips rely on the decoder, so a fault there can fail these tests too.
 */
#include "base/image/encode.h"

#include <gtest/gtest.h>

#include "base/image/decode.h"
#include "base/tests/image_samples.h"

namespace velumi::image {
namespace {

const DecodedImage kReference{4, 2, kRgba8, testing::kReferenceRgba};

// Lossless encoders give back every pixel, in the layout they store.
TEST(ImageEncode, LosslessRoundTrips) {
  const DecodedImage grey{3, 1, kGrey8, {0, 128, 255}};
  // WebP's default settings may change the colour under zero alpha: the
  // alphas here are not zero.
  const DecodedImage grey_alpha{2, 1, {ColorLayout::grey_alpha, ChannelType::u8}, {10, 1, 250, 255}};
  DecodedImage grey16{2, 1, {ColorLayout::grey, ChannelType::u16}, std::vector<std::uint8_t>(4)};
  const std::uint16_t wide[] = {1, 65000};
  // Samples are stored in the machine's byte order. The values expose shortcuts: 1 would vanish if
  // cut to 8 bits, and 65000 (0xFDE8) changes if its bytes are swapped.
  std::memcpy(grey16.pixels.data(), wide, 4);
  const DecodedImage rgb{1, 1, kRgb8, {1, 2, 3}};

  using Encoder = Result<std::vector<std::uint8_t>> (*)(const DecodedImage&);
  const struct {
    std::string name;
    Encoder encode;
    DecodedImage in;
    // Differs from `in` where the layout widens: WebP has no grey, so 128 returns as 128, 128,
    // 128, and grey with alpha returns as RGBA from both encoders.
    DecodedImage expected;  // as decoded again
  } cases[] = {
      {"PNG RGBA", encode_png, kReference, kReference},
      {"PNG grey", encode_png, grey, grey},
      {"PNG grey 16-bit", encode_png, grey16, grey16},
      {"PNG grey with alpha", encode_png, grey_alpha, to_rgba8(grey_alpha)},
      {"PNG RGB", encode_png, rgb, rgb},
      {"WebP RGBA", encode_webp_lossless, kReference, kReference},  // its one zero alpha is over black
      {"WebP RGB", encode_webp_lossless, rgb, rgb},
      {"WebP grey", encode_webp_lossless, grey, DecodedImage{3, 1, kRgb8, {0, 0, 0, 128, 128, 128, 255, 255, 255}}},
      {"WebP grey with alpha", encode_webp_lossless, grey_alpha, to_rgba8(grey_alpha)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = c.encode(c.in);
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    const auto decoded = decode_image(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(ImageEncode, JpegKeepsFlatColoursClose) {
  DecodedImage flat{16, 16, kRgba8, {}};
  // 16 · 16 = 256 opaque pixels. The alpha must be 255, because JPEG drops it and `to_rgba8` fills
  // in 255 afterwards.
  for (int i = 0; i < 256; ++i) flat.pixels.insert(flat.pixels.end(), {30, 140, 220, 255});
  const auto encoded = encode_jpeg(flat, 95);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  const auto decoded = decode_image(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->format, kRgb8);
  const DecodedImage rgba = to_rgba8(*decoded);
  for (std::size_t i = 0; i < rgba.pixels.size(); ++i)
    ASSERT_NEAR(rgba.pixels[i], flat.pixels[i], 3) << "byte " << i;
}

TEST(ImageEncode, RefusesWhatTheFormatCannotHold) {
  const DecodedImage floats{1, 1, {ColorLayout::rgb, ChannelType::f32}, std::vector<std::uint8_t>(12)};
  const DecodedImage wide{1, 1, {ColorLayout::grey, ChannelType::u16}, std::vector<std::uint8_t>(2)};
  const DecodedImage empty{0, 3, kRgba8, {}};
  // One byte short: 2 · 2 · 4 = 16 are needed.
  const DecodedImage short_buffer{2, 2, kRgba8, std::vector<std::uint8_t>(15)};
  EXPECT_FALSE(encode_png(floats));
  EXPECT_FALSE(encode_webp_lossless(wide));
  EXPECT_FALSE(encode_jpeg(wide));
  // Quality 0 is out of range; the image itself is valid.
  EXPECT_FALSE(encode_jpeg(kReference, 0));
  for (const DecodedImage* bad : {&empty, &short_buffer}) {
    EXPECT_FALSE(encode_png(*bad));
    EXPECT_FALSE(encode_webp_lossless(*bad));
    EXPECT_FALSE(encode_jpeg(*bad));
  }
}

}  // namespace
}  // namespace velumi::image
