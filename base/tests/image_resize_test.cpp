#include "base/image/resize.h"
#include "base/image/crop.h"
#include "base/image/weighted_rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <gtest/gtest.h>

namespace velumi::image {
namespace {

constexpr ResizeFilter kFilters[] = {ResizeFilter::nearest, ResizeFilter::triangle, ResizeFilter::catmull_rom,
                                     ResizeFilter::gaussian, ResizeFilter::lanczos3};

DecodedImage constant(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  DecodedImage image{w, h, kRgba8, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}

// Grey values in a single row (R = G = B = value, alpha 255).
DecodedImage row(std::initializer_list<std::uint8_t> values) {
  DecodedImage image{static_cast<std::uint32_t>(values.size()), 1, kRgba8, {}};
  for (std::uint8_t v : values) image.pixels.insert(image.pixels.end(), {v, v, v, 255});
  return image;
}

std::vector<int> reds(const DecodedImage& image) {
  std::vector<int> out;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) out.push_back(image.pixels[i]);
  return out;
}

// The weights of every output sample sum to one, whatever the filter and
// scale, so a flat image stays flat (channel by channel, alpha included).
TEST(ImageResize, FlatImagesStayFlat) {
  const struct { std::uint32_t w, h, to_w, to_h; } sizes[] = {
      {7, 5, 3, 2}, {3, 2, 11, 9}, {1, 1, 4, 4}, {64, 1, 1, 1}, {5, 5, 5, 1}, {1600, 3, 213, 2}};
  for (ResizeFilter filter : kFilters)
    for (const auto& s : sizes) {
      SCOPED_TRACE(::testing::Message() << int(filter) << ": " << s.w << "x" << s.h << " -> " << s.to_w << "x" << s.to_h);
      const DecodedImage out = resize_rgba8(constant(s.w, s.h, {10, 200, 77, 128}), s.to_w, s.to_h, filter);
      ASSERT_EQ(out.width, s.to_w);
      ASSERT_EQ(out.height, s.to_h);
      EXPECT_EQ(out, constant(s.to_w, s.to_h, {10, 200, 77, 128}));
    }
}

// Sample positions are pixel centres, and when shrinking the kernel widens
// by the scale factor. The rows are worked out by hand:
// shrinking [0, 255, 0, 255] by two with the triangle filter weighs inputs
// 0, 1, 2 by 0.75, 0.75, 0.25 (sum 1.75) for the first output: 255·0.75 /
// 1.75 = 109.3, and inputs 1, 2, 3 by 0.25, 0.75, 0.75 for the second:
// 255 / 1.75 = 145.7.
TEST(ImageResize, SamplesAtPixelCentres) {
  const struct {
    DecodedImage in;
    std::uint32_t width;
    ResizeFilter filter;
    std::vector<int> expected;
  } cases[] = {
      {row({10, 20, 30, 40}), 2, ResizeFilter::nearest, {20, 40}},
      {row({10, 20}), 4, ResizeFilter::nearest, {10, 10, 20, 20}},
      {row({10, 20, 30, 40, 50, 60}), 3, ResizeFilter::nearest, {20, 40, 60}},
      {row({0, 255, 0, 255}), 2, ResizeFilter::triangle, {109, 146}},
      // Enlarging by two with the triangle filter: output centres fall at
      // 0.25 and 0.75 input pixels; the edge sample is clamped to the image.
      {row({0, 200}), 4, ResizeFilter::triangle, {0, 50, 150, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.filter));
    EXPECT_EQ(reds(resize_rgba8(c.in, c.width, 1, c.filter)), c.expected);
  }
}

// Sharp filters overshoot at edges; the results are clamped, not wrapped
// around the 8-bit range.
TEST(ImageResize, OvershootIsClamped) {
  for (ResizeFilter filter : {ResizeFilter::catmull_rom, ResizeFilter::lanczos3}) {
    const std::vector<int> out = reds(resize_rgba8(row({0, 0, 0, 255, 255, 255}), 17, 1, filter));
    for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_LE(out[i], out[i + 1] + 40) << "wrapped at " << i;
    EXPECT_EQ(out.front(), 0);
    EXPECT_EQ(out.back(), 255);
  }
}

TEST(ImageResize, PixelFormats) {
  const DecodedImage grey{2, 1, kGrey8, {10, 20}};
  EXPECT_EQ(resize_rgba8(grey, 2, 1, ResizeFilter::triangle), row({10, 20}));
  EXPECT_EQ(reds(resize_rgba8(grey, 4, 1, ResizeFilter::nearest)), (std::vector<int>{10, 10, 20, 20}));
  // resize_image keeps 8-bit layouts and brings wider channels to RGBA8.
  EXPECT_EQ(resize_image(grey, 4, 1, ResizeFilter::nearest), (DecodedImage{4, 1, kGrey8, {10, 10, 20, 20}}));
  const DecodedImage grey_alpha{1, 2, {ColorLayout::grey_alpha, ChannelType::u8}, {0, 255, 200, 55}};
  EXPECT_EQ(resize_image(grey_alpha, 1, 1, ResizeFilter::triangle),
            (DecodedImage{1, 1, grey_alpha.format, {100, 155}}));
  DecodedImage wide{1, 1, {ColorLayout::rgb, ChannelType::u16}, std::vector<std::uint8_t>(6, 0xFF)};
  EXPECT_EQ(resize_image(wide, 2, 1, ResizeFilter::triangle), (DecodedImage{2, 1, kRgba8, std::vector<std::uint8_t>(8, 255)}));
}

// Resizing at the image's own depth keeps its format and precision: 16-bit
// samples are rounded and clamped to 16 bits, floats are kept unclamped.
TEST(ImageResize, KeepingSamples) {
  auto bytes_of = [](const auto& samples) {
    std::vector<std::uint8_t> bytes(sizeof samples);
    std::memcpy(bytes.data(), &samples, sizeof samples);
    return bytes;
  };
  const PixelFormat grey16{ColorLayout::grey, ChannelType::u16}, greyf{ColorLayout::grey, ChannelType::f32};
  const struct {
    const char* what;
    DecodedImage image;
    std::uint32_t width;
    ResizeFilter filter;
    DecodedImage expected;
  } cases[] = {
      {"16-bit average", {2, 1, grey16, bytes_of(std::array<std::uint16_t, 2>{0, 257})}, 1, ResizeFilter::triangle,
       {1, 1, grey16, bytes_of(std::array<std::uint16_t, 1>{129})}},
      {"16-bit overshoot clamped", {4, 1, grey16, bytes_of(std::array<std::uint16_t, 4>{0, 0, 65535, 65535})}, 8,
       ResizeFilter::catmull_rom, {}},
      {"float kept beyond 1", {2, 1, greyf, bytes_of(std::array<float, 2>{3.0f, 1.0f})}, 1, ResizeFilter::triangle,
       {1, 1, greyf, bytes_of(std::array<float, 1>{2.0f})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DecodedImage out = resize_keeping_samples(c.image, c.width, 1, c.filter);
    ASSERT_EQ(out.format, c.image.format);
    ASSERT_EQ(out.pixels.size(), std::size_t{c.width} * c.image.format.bytes_per_pixel());
    if (!c.expected.pixels.empty()) {
      EXPECT_EQ(out, c.expected);
      continue;
    }
    // Catmull-Rom overshoots on both sides of the step; clamped, the row
    // still rises from 0 to 65535 without wrapping.
    std::vector<std::uint16_t> samples(c.width);
    std::memcpy(samples.data(), out.pixels.data(), out.pixels.size());
    EXPECT_TRUE(std::ranges::is_sorted(samples)) << ::testing::PrintToString(samples);
    EXPECT_EQ(samples.front(), 0);
    EXPECT_EQ(samples.back(), 65535);
  }
}

// 8-bit samples take their own vectorised sums (the rows on the widest
// instructions the processor has, the pixels four at a time with vector
// rounding); 16-bit samples of the same values go through the plain ones,
// which add the same products in the same order: both give the same bytes,
// in RGB and RGBA, for rows whose length is and is not a multiple of the
// vector blocks, with and without overshoot, and where a sum falls half-way
// between two bytes (every fourth pixel 4, the rest 0, halved by the
// triangle's 1/8, 3/8, 3/8, 1/8: sums of 0.5 and 1.5).
TEST(ImageResize, EightBitRowsSumAsSixteenBitOnes) {
  const struct { std::uint32_t w, h, to_w, to_h; bool halves = false; } sizes[] = {
      {37, 29, 11, 7}, {16, 40, 16, 9}, {5, 31, 3, 64}, {150, 67, 41, 19}, {16, 1, 8, 1, true}};
  for (const PixelFormat narrow_format : {kRgb8, kRgba8}) {
    const PixelFormat wide_format{narrow_format.layout, ChannelType::u16};
    const unsigned channels = narrow_format.channels();
    for (const auto& size : sizes) {
      DecodedImage narrow{size.w, size.h, narrow_format,
                          std::vector<std::uint8_t>(std::size_t{size.w} * size.h * channels)};
      for (std::size_t i = 0; i < narrow.pixels.size(); ++i)
        narrow.pixels[i] = size.halves ? (i / channels % 4 == 0 ? 4 : 0)
                                       : static_cast<std::uint8_t>((i * 151 + i / 7) % 256);
      DecodedImage wide{size.w, size.h, wide_format, std::vector<std::uint8_t>(narrow.pixels.size() * 2)};
      for (std::size_t i = 0; i < narrow.pixels.size(); ++i) {
        const std::uint16_t v = narrow.pixels[i];
        std::memcpy(wide.pixels.data() + 2 * i, &v, 2);
      }
      for (ResizeFilter filter : kFilters) {
        SCOPED_TRACE(::testing::Message() << channels << " channels, " << size.w << "x" << size.h << " to "
                                          << size.to_w << "x" << size.to_h << ", filter " << int(filter));
        const DecodedImage bytes = resize_image(narrow, size.to_w, size.to_h, filter);
        const DecodedImage shorts = resize_keeping_samples(wide, size.to_w, size.to_h, filter);
        ASSERT_EQ(bytes.pixels.size() * 2, shorts.pixels.size());
        for (std::size_t i = 0; i < bytes.pixels.size(); ++i) {
          std::uint16_t v = 0;
          std::memcpy(&v, shorts.pixels.data() + 2 * i, 2);
          ASSERT_EQ(bytes.pixels[i], std::min<std::uint16_t>(v, 255)) << "at byte " << i;
        }
      }
    }
  }
}

// The row sums on this processor's widest instructions are the plain loop's
// floats bit for bit (a fused multiply-add would round once where the loop
// rounds twice), for row lengths around the vector blocks and 1 to 9 taps
// of weights that are not short binary fractions.
TEST(ImageResize, WeightedByteRowsAreThePlainSums) {
  constexpr std::size_t kStride = 131;
  std::vector<std::uint8_t> bytes(kStride * 9);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 197 + i / 5) % 256);
  const float weights[] = {0.1234567f, -0.0371f, 0.4142136f, 0.2718282f, 0.0999f, -0.3141593f, 0.5772157f,
                           0.0123f, 0.3333333f};
  for (cpu::VectorIsa isa : {cpu::VectorIsa::baseline, cpu::offered_vector_isa()})
    for (std::size_t taps = 1; taps <= 9; ++taps)
      for (std::size_t n : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 77u, 131u}) {
        std::vector<float> got(n, -1.0f);
        sum_weighted_byte_rows_on(isa, got.data(), bytes.data(), kStride, weights, taps, n);
        for (std::size_t i = 0; i < n; ++i) {
          float expected = 0.0f;
          for (std::size_t k = 0; k < taps; ++k) expected += weights[k] * static_cast<float>(bytes[k * kStride + i]);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected))
              << cpu::vector_isa_name(isa) << ", " << taps << " taps, " << n << " values, at " << i;
        }
      }
}

// A window of the output is the same bytes as that part of the whole
// output, growing or shrinking, in RGB, grey and RGBA, at the borders and
// past them, from the image or from a view of its pixels.
TEST(ImageResize, WindowMatchesTheWholeOutput) {
  DecodedImage rgb{37, 23, kRgb8, std::vector<std::uint8_t>(37 * 23 * 3)};
  for (std::size_t i = 0; i < rgb.pixels.size(); ++i) rgb.pixels[i] = static_cast<std::uint8_t>((i * 73 + i / 11) % 256);
  DecodedImage grey{37, 23, kGrey8, std::vector<std::uint8_t>(rgb.pixels.begin(), rgb.pixels.begin() + 37 * 23)};
  const DecodedImage rgba = resize_rgba8(rgb, 37, 23, ResizeFilter::nearest);
  const struct { std::uint32_t to_w, to_h, x, y, w, h; } cases[] = {
      {91, 64, 0, 0, 91, 64}, {91, 64, 10, 7, 20, 30}, {91, 64, 80, 50, 11, 14}, {91, 64, 85, 60, 40, 40},
      {12, 9, 3, 2, 5, 4},    {12, 9, 0, 8, 12, 1},    {37, 23, 4, 5, 6, 7},     {91, 64, 95, 70, 3, 3}};
  for (const DecodedImage* image : std::initializer_list<const DecodedImage*>{&rgb, &grey, &rgba})
    for (ResizeFilter filter : kFilters)
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << image->format.channels() << " channels, filter " << int(filter) << ", "
                                          << c.to_w << "x" << c.to_h << " window " << c.x << "," << c.y << " "
                                          << c.w << "x" << c.h);
        const DecodedImage whole = resize_image(*image, c.to_w, c.to_h, filter);
        const DecodedImage part = resize_image_window(*image, c.to_w, c.to_h, filter, c.x, c.y, c.w, c.h);
        const std::uint32_t x1 = std::min(c.x + c.w, c.to_w), y1 = std::min(c.y + c.h, c.to_h);
        const std::uint32_t w = x1 > c.x ? x1 - c.x : 0, h = y1 > c.y ? y1 - c.y : 0;
        ASSERT_EQ(part.width, w);
        ASSERT_EQ(part.height, h);
        // Read where the pixels are, the window is the same.
        const ImageView view{image->width, image->height, image->format, image->pixels};
        ASSERT_EQ(resize_image_window(view, c.to_w, c.to_h, filter, c.x, c.y, c.w, c.h), part);
        const unsigned ch = image->format.channels();
        for (std::uint32_t y = 0; y < h; ++y)
          for (std::size_t b = 0; b < std::size_t{w} * ch; ++b)
            ASSERT_EQ(part.pixels[(std::size_t{y} * w) * ch + b],
                      whole.pixels[(std::size_t{c.y + y} * c.to_w + c.x) * ch + b])
                << "at row " << y << ", byte " << b;
      }
}

// A window or a crop that starts at the right edge, and any crop of an
// image without columns (a raw blob of width 0), keeps its rows and has no
// bytes: 16-bit and float windows are crops of the 8-bit resize.
TEST(ImageResize, WindowsAndCropsAtTheRightEdgeHaveRowsOfNoBytes) {
  const PixelFormat rgb16{ColorLayout::rgb, ChannelType::u16};
  const PixelFormat grey_float{ColorLayout::grey, ChannelType::f32};
  const struct {
    DecodedImage image;
    std::uint32_t to_w, to_h, x, y, w, h;
    std::uint32_t rows;
  } cases[] = {
      {{9, 5, rgb16, std::vector<std::uint8_t>(9 * 5 * 6, 7)}, 18, 10, 18, 0, 4, 4, 4},
      {{9, 5, grey_float, std::vector<std::uint8_t>(9 * 5 * 4, 0)}, 18, 10, 30, 8, 4, 4, 2},
      {{0, 5, kRgba8, {}}, 0, 5, 0, 1, 3, 3, 3},
      {{8, 6, kRgba8, std::vector<std::uint8_t>(8 * 6 * 4, 1)}, 8, 6, 8, 2, 4, 9, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.image.width << "x" << c.image.height << " window at " << c.x);
    const DecodedImage window = resize_image_window(c.image, c.to_w, c.to_h, ResizeFilter::triangle, c.x, c.y, c.w, c.h);
    EXPECT_EQ(window.width, 0u);
    EXPECT_EQ(window.height, c.rows);
    EXPECT_TRUE(window.pixels.empty());
    const DecodedImage crop = crop_image(c.image, c.to_w == c.image.width ? c.x : c.image.width, c.y, c.w, c.h);
    EXPECT_EQ(crop.width, 0u);
    EXPECT_EQ(crop.format, c.image.format);
    EXPECT_TRUE(crop.pixels.empty());
  }
}

TEST(ImageResize, FitWithinKeepsTheProportions) {
  const struct { std::uint32_t w, h, max; ImageSize expected; } cases[] = {
      // The thumbnail examples: 640x480, 1000x1500, 4000x10, and sizes
      // whose long side is already at most 320.
      {640, 480, 320, {320, 240}},   {1000, 1500, 320, {213, 320}}, {4000, 10, 320, {320, 1}},
      {320, 200, 320, {320, 200}},   {200, 320, 320, {200, 320}},   {100, 50, 320, {100, 50}},
      {1600, 2400, 320, {213, 320}}, {2400, 1600, 320, {320, 213}}, {1, 10000, 320, {1, 320}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_within(c.w, c.h, c.max), c.expected) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace velumi::image
