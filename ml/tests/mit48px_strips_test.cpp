// The 48-pixel recogniser around its network: line images scaled to strips
// and packed into batches, the token walk from ids to text and colours, and
// the merge of a block's lines; batching checked through a whole recognition
// on synthetic weights.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "base/image/resize.h"
#include "base/log/log.h"
#include "ml/common/trace.h"
#include "ml/mit48px_ocr/postprocess.h"
#include "ml/mit48px_ocr/preprocess.h"
#include "ml/text_block/line_images.h"
#include "ml/tests/support/mit48px_fixture.h"

namespace velumi::ml::mit48px_ocr {
namespace {

using testing::shared_recogniser;
using Rgb = std::array<std::uint8_t, 3>;

Image gradient(std::uint32_t width, std::uint32_t height, PixelFormat format = PixelFormat::rgb8) {
  Image image = Image::zeros(width, height, format);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 37 % 256);
  return image;
}

TEST(Mit48pxStrips, ScaledWidth) {
  struct Row {
    std::uint32_t width, height, max_width, expected;
  };
  const Row rows[] = {
      {30, 96, 8000, 15},   // half the height, half the width
      {10, 1, 8000, 480},
      {10, 1, 100, 100},    // clamped to max_width
      {5, 0, 8000, 240},    // a height of 0 counts as 1
      {0, 7, 8000, 1},      // never less than 1
      {1, 96, 8000, 1},     // 0.5 rounds away from zero
      {3, 96, 8000, 2},     // 1.5
      {5, 96, 8000, 3},     // 2.5
      {4294967295u, 1, 8000, 8000},
  };
  for (const Row& row : rows)
    EXPECT_EQ(scaled_strip_width(row.width, row.height, 48, row.max_width), row.expected)
        << row.width << " x " << row.height;
}

TEST(Mit48pxStrips, PreparedStripsAreRgbAtTheTextHeight) {
  // Already the right size: used as it is.
  const Image exact = gradient(20, 48);
  EXPECT_EQ(prepare_strip(exact, 48, 8000), exact);
  // Otherwise resized with the triangle filter, after conversion to RGB.
  const Image gray = gradient(30, 96, PixelFormat::gray8);
  const Image strip = prepare_strip(gray, 48, 8000);
  EXPECT_EQ(strip.format, PixelFormat::rgb8);
  EXPECT_EQ(strip.width, 15u);
  EXPECT_EQ(strip.height, 48u);
  const Image rgb = to_rgb8(gray);
  const image::DecodedImage expected = image::resize_image(
      image::DecodedImage{rgb.width, rgb.height, image::kRgb8, rgb.pixels}, 15, 48, image::ResizeFilter::triangle);
  EXPECT_EQ(strip.pixels, expected.pixels);
}

TEST(Mit48pxStrips, BatchValuesAndRightPadding) {
  Image narrow = Image::zeros(2, 2, PixelFormat::rgb8), wide = Image::zeros(3, 2, PixelFormat::rgb8);
  narrow.pixels = {0, 255, 51, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  wide.pixels.assign(wide.pixels.size(), 255);
  const Image strips[] = {narrow, wide};
  const StripBatch batch = pack_strips(strips, 2);
  EXPECT_EQ(batch.count, 2u);
  EXPECT_EQ(batch.width, 3u + 7u);
  EXPECT_EQ(batch.widths, (std::vector<std::uint32_t>{2, 3}));
  ASSERT_EQ(batch.values.size(), 2u * 2u * 10u * 3u);
  auto at = [&](std::size_t n, std::size_t y, std::size_t x, std::size_t c) {
    return batch.values[((n * 2 + y) * 10 + x) * 3 + c];
  };
  EXPECT_EQ(at(0, 0, 0, 0), -1.0f);
  EXPECT_EQ(at(0, 0, 0, 1), 1.0f);
  EXPECT_EQ(at(0, 0, 0, 2), 51.0f / 127.5f - 1.0f);
  EXPECT_EQ(at(0, 1, 1, 2), 9.0f / 127.5f - 1.0f);
  for (std::size_t x = 2; x < 10; ++x) EXPECT_EQ(at(0, 1, x, 0), -1.0f);  // padding on the right
  EXPECT_EQ(at(1, 1, 2, 2), 1.0f);
  EXPECT_EQ(at(1, 1, 3, 2), -1.0f);
  // An empty batch row of no width still pads to 1 + 7.
  EXPECT_EQ(pack_strips({}, 48).width, 8u);
}

// Every traced batch's shape, in order.
class StripShapes final : public TraceRecorder {
 public:
  void record(std::string_view name, const at::Tensor& value) override {
    if (name == "strips") shapes.push_back(value.sizes().vec());
  }
  std::vector<std::vector<std::int64_t>> shapes;
};

TEST(Mit48pxStrips, SeventeenLinesMakeTwoBatchesEachPaddedToItsOwnWidest) {
  const auto& shared = shared_recogniser();
  ASSERT_TRUE(shared.ocr);
  std::vector<Image> lines(16, gradient(40, 48));
  lines[3] = gradient(50, 96);  // 25 wide
  lines.push_back(gradient(20, 48));
  StripShapes shapes;
  auto capture = std::make_shared<log::CaptureSink>();
  Result<std::vector<Mit48pxRegionResult>> results;
  {
    log::SinkGuard sink(capture);
    log::set_filter(std::string("info,") + std::string(kLogTarget) + "=debug");
    TraceGuard guard(shapes);
    results = inference_regions(*shared.ocr, lines);
    log::set_filter("info");
  }
  ASSERT_TRUE(results) << results.error().to_string();
  EXPECT_EQ(results->size(), 17u);
  EXPECT_EQ(shapes.shapes, (std::vector<std::vector<std::int64_t>>{{16, 3, 48, 47}, {1, 3, 48, 27}}));
  // Each batch's network run is a span of its own, inside the call's span.
  std::vector<std::string> spans;
  for (const log::Record& record : capture->records())
    if (record.target == kLogTarget) spans.push_back(record.message);
  EXPECT_EQ(spans, (std::vector<std::string>{"recognize_batch", "recognize_batch", "inference_regions"}));
  for (const auto& line : *results) {
    EXPECT_GT(line.confidence, 0.0f);
    EXPECT_LE(line.confidence, 1.0f);
  }

  // No lines, no blocks: nothing is decoded.
  StripShapes none;
  TraceGuard guard(none);
  EXPECT_TRUE(inference_regions(*shared.ocr, {})->empty());
  EXPECT_TRUE(inference_text_blocks(*shared.ocr, gradient(64, 64), {})->empty());
  EXPECT_TRUE(none.shapes.empty());
}

TEST(Mit48pxStrips, BlocksGetTheirOwnLinesInOrder) {
  const auto& shared = shared_recogniser();
  ASSERT_TRUE(shared.ocr);
  const Image page = gradient(160, 120, PixelFormat::rgba8);
  TextBlock a, b;
  a.x = 10, a.y = 10, a.width = 100, a.height = 30;
  b.x = 20, b.y = 60, b.width = 40, b.height = 40;
  b.line_polygons = std::vector<LineQuad>{{{{20, 60}, {60, 60}, {60, 75}, {20, 75}}},
                                          {{{20, 80}, {60, 80}, {60, 95}, {20, 95}}}};
  auto blocks = inference_text_blocks(*shared.ocr, page, {a, b});
  ASSERT_TRUE(blocks) << blocks.error().to_string();
  ASSERT_EQ(blocks->size(), 2u);
  // The same lines recognised on their own give the same texts.
  std::vector<Image> lines = extract_text_line_images(page, a);
  const std::size_t first_of_b = lines.size();
  for (Image& line : extract_text_line_images(page, b)) lines.push_back(std::move(line));
  auto regions = inference_regions(*shared.ocr, lines);
  ASSERT_TRUE(regions);
  std::string text_a, text_b;
  for (std::size_t i = 0; i < regions->size(); ++i) (i < first_of_b ? text_a : text_b) += (*regions)[i].text;
  EXPECT_EQ((*blocks)[0].block_index, 0u);
  EXPECT_EQ((*blocks)[0].text, text_a);
  EXPECT_EQ((*blocks)[1].block_index, 1u);
  EXPECT_EQ((*blocks)[1].text, text_b);
}

// --- The token walk -----------------------------------------------------------

const std::vector<std::string> kDictionary = {"<PAD>", "<S>", "</S>", "<SP>", "A", "B", "C", "x\r\ny"};

LineRecognition line_of(std::vector<std::uint32_t> ids) {
  LineRecognition line;
  line.token_ids = std::move(ids);
  const std::size_t n = line.token_ids.size();
  line.fg_colors.assign(n, {0.2f, 0.4f, 0.6f});
  line.bg_colors.assign(n, {1.0f, 1.0f, 1.0f});
  line.fg_indicators.assign(n, {0.0f, 1.0f});
  line.bg_indicators.assign(n, {0.0f, 1.0f});
  line.probability = 0.75f;
  return line;
}

TEST(Mit48pxTokenWalk, TextFromTheDictionary) {
  struct Row {
    std::vector<std::uint32_t> ids;
    std::string text;
  };
  const Row rows[] = {
      {{1, 4, 3, 5, 2, 6}, "A B"},  // "<S>" skipped, "</S>" ends, "C" never read
      {{4, 99, 5}, "A<UNK>B"},      // past the dictionary
      {{2, 4}, ""},
      {{7, 4}, "xyA"},              // line breaks removed
      {{}, ""},
  };
  for (const Row& row : rows) {
    const Mit48pxRegionResult result = region_result(line_of(row.ids), kDictionary, "<SP>");
    EXPECT_EQ(result.text, row.text);
    EXPECT_EQ(result.confidence, 0.75f);
  }
  // The walk stops at the shortest per-position list.
  LineRecognition short_colours = line_of({4, 5, 6});
  short_colours.bg_indicators.resize(2);
  EXPECT_EQ(region_result(short_colours, kDictionary, "<SP>").text, "AB");
}

TEST(Mit48pxTokenWalk, ColoursFromTheIndicators) {
  // Two positions, neither with its foreground indicator; the second has its
  // background indicator off, so its fg triple counts as background.
  LineRecognition line = line_of({4, 5, 2});
  line.fg_indicators = {{1.0f, 0.0f}, {0.5f, 0.5f}, {0.0f, 1.0f}};
  line.bg_indicators = {{0.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
  line.bg_colors = {{1.0f, 0.0f, 0.5f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
  line.fg_colors = {{0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.5f}, {1.0f, 1.0f, 1.0f}};
  const Mit48pxRegionResult result = region_result(line, kDictionary, "<SP>");
  EXPECT_EQ(result.fg_color, (Rgb{0, 0, 0}));
  EXPECT_EQ(result.bg_color, (Rgb{128, 128, 128}));  // (255, 0, 127.5) and (0, 255, 127.5) halved
  // Foreground over the positions whose indicator is set; values clamp to a byte.
  LineRecognition bright = line_of({4, 5});
  bright.fg_colors = {{2.0f, -1.0f, 0.1f}, {2.0f, -1.0f, 0.1f}};
  EXPECT_EQ(region_result(bright, kDictionary, "<SP>").fg_color, (Rgb{255, 0, 26}));
}

TEST(Mit48pxBlockMerge, LinesJoinWithoutSeparator) {
  const std::vector<Mit48pxRegionResult> lines = {
      {"AB", 0.5f, {0, 0, 0}, {10, 20, 30}},
      {"Z", 0.9f, {1, 1, 1}, {1, 1, 1}},
      {"C\nD", 1.0f, {255, 255, 255}, {11, 20, 31}},
  };
  const std::size_t owners[] = {0, 2, 0};
  const auto blocks = merge_block_results(lines, owners, 3);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], (Mit48pxBlockResult{"ABCD", 0, 0.75f, {128, 128, 128}, {11, 20, 31}}));
  EXPECT_EQ(blocks[1], (Mit48pxBlockResult{"", 1, 0.0f, {0, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(blocks[2], (Mit48pxBlockResult{"Z", 2, 0.9f, {1, 1, 1}, {1, 1, 1}}));
}

}  // namespace
}  // namespace velumi::ml::mit48px_ocr
