// Grey conversion with the recognisers' luma weights, in every channel type,
// and cutting rectangles out of images in their own format.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/image/crop.h"
#include "base/image/grey.h"

namespace velumi::image {
namespace {

// Hand-sized images are run through to_grey and crop_image, and the results are compared with
// values worked out on paper. image_of packs typed samples into the byte buffer of a DecodedImage,
// and samples_of unpacks a result so it can be compared as numbers. Both copy raw bytes in host
// order, so T must have the size of the channel type in the format; neither helper checks this.
template <class T>
DecodedImage image_of(ColorLayout layout, ChannelType channel, std::uint32_t width, const std::vector<T>& samples) {
  DecodedImage out{width, 0, PixelFormat{layout, channel}, {}};
  // Derived from the sample count, so width must not be zero and the samples must fill whole rows:
  // 12 RGB samples at width 4 give 12 / 3 / 4 = 1 row.
  out.height = static_cast<std::uint32_t>(samples.size() / out.format.channels() / width);
  out.pixels.resize(samples.size() * sizeof(T));
  std::memcpy(out.pixels.data(), samples.data(), out.pixels.size());
  return out;
}

template <class T>
std::vector<T> samples_of(const DecodedImage& image) {
  std::vector<T> out(image.pixels.size() / sizeof(T));
  std::memcpy(out.data(), image.pixels.data(), image.pixels.size());
  return out;
}

TEST(ImageGrey, LumaWeightsRoundDownPerChannelType) {
  // (2126 R + 7152 G + 722 B) / 10000: red 54.2, green 182.4, blue 18.4.
  const auto rgb8 = to_grey(image_of<std::uint8_t>(ColorLayout::rgb, ChannelType::u8, 4,
                                                   {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
  EXPECT_EQ(rgb8.format, kGrey8);
  EXPECT_EQ(samples_of<std::uint8_t>(rgb8), (std::vector<std::uint8_t>{54, 182, 18, 255}));

  const auto rgba16 = to_grey(image_of<std::uint16_t>(ColorLayout::rgba, ChannelType::u16, 2,
                                                      {65535, 0, 0, 7, 100, 200, 300, 65535}));
  // Alpha keeps its place beside the grey value and takes no part in the weighting: 7 and 65535
  // come out as they went in.
  EXPECT_EQ(rgba16.format, (PixelFormat{ColorLayout::grey_alpha, ChannelType::u16}));
  // 2126·65535 / 10000 = 13932.7; (212600 + 1430400 + 216600) / 10000 = 185.96.
  EXPECT_EQ(samples_of<std::uint16_t>(rgba16), (std::vector<std::uint16_t>{13932, 7, 185, 65535}));

  const auto rgb32 = to_grey(image_of<float>(ColorLayout::rgb, ChannelType::f32, 1, {1.0f, 0.5f, 0.0f}));
  EXPECT_EQ(rgb32.format, (PixelFormat{ColorLayout::grey, ChannelType::f32}));
  // Floats are not rounded down: 0.5 · 0.7152 = 0.3576 for green, and blue adds nothing.
  EXPECT_FLOAT_EQ(samples_of<float>(rgb32)[0], 0.2126f + 0.3576f);

  const auto grey = image_of<std::uint8_t>(ColorLayout::grey_alpha, ChannelType::u8, 1, {9, 8});
  EXPECT_EQ(to_grey(grey), grey);
}

TEST(ImageCrop, ClipsToTheImageInItsOwnFormat) {
  // 3 × 2 RGB 16-bit: sample = 10 × pixel index + channel.
  std::vector<std::uint16_t> samples;
  for (std::uint16_t p = 0; p < 6; ++p)
    for (std::uint16_t c = 0; c < 3; ++c) samples.push_back(static_cast<std::uint16_t>(10 * p + c));
  const auto image = image_of<std::uint16_t>(ColorLayout::rgb, ChannelType::u16, 3, samples);

  // From column 1, row 1 only two columns and one row remain, so the 5 × 9 request shrinks to
  // pixels 4 and 5.
  const auto inner = crop_image(image, 1, 1, 5, 9);
  EXPECT_EQ(inner.width, 2u);
  EXPECT_EQ(inner.height, 1u);
  EXPECT_EQ(inner.format, image.format);
  EXPECT_EQ(samples_of<std::uint16_t>(inner), (std::vector<std::uint16_t>{40, 41, 42, 50, 51, 52}));

  // The first two starts lie exactly on the right and bottom edges, the last beyond both.
  for (auto [x, y] : {std::pair{3u, 0u}, std::pair{0u, 2u}, std::pair{9u, 9u}}) {
    const auto outside = crop_image(image, x, y, 2, 2);
    EXPECT_TRUE(outside.width == 0 || outside.height == 0);
    EXPECT_TRUE(outside.pixels.empty());
  }
  EXPECT_EQ(crop_image(image, 0, 0, 3, 2), image);
}

}  // namespace
}  // namespace velumi::image
