// The comic text detector's pre- and post-processing on hand-made pages,
// tensors and prediction rows.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/comic_text_detector/boxes.h"
#include "ml/comic_text_detector/postprocess.h"
#include "ml/comic_text_detector/preprocess.h"

namespace velumi::ml::comic_text_detector {
namespace {

// Checks each stage between a page image and the detector's results on inputs small enough to work
// out by hand. Pages go through preprocess into a square tensor. The mask side turns two network
// maps into a page-sized mask. The box side runs from decode_boxes through per-class suppression
// to sorted text blocks. Small builders such as solid_page make the inputs, and the two randomised
// tests use fixed seeds and compare against a slower, plainer computation. The bytes of solid_page
// run from 1 to 200 and are never 0, so page content can be told from zero padding.
Image solid_page(std::uint32_t w, std::uint32_t h, PixelFormat format = PixelFormat::rgba8) {
  Image page = Image::zeros(w, h, format);
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>(1 + i % 200);
  return page;
}

// The longer side is scaled to the square's side and the other follows in proportion: 1000 × 500
// on the CPU gives 640 × 320. The square is 640 on the CPU and 1024 on simulated CUDA, and a page
// smaller than the square, such as 300 × 300, is enlarged.
TEST(Preprocess, SizesPaddingAndScale) {
  struct Row {
    std::uint32_t w, h;
    ComputeDevice device;
    std::uint32_t side, resized_w, resized_h;
  } rows[] = {
      {1000, 500, ComputeDevice::cpu(), 640, 640, 320},
      {1000, 500, ComputeDevice::simulated_cuda(), 1024, 1024, 512},
      {500, 1000, ComputeDevice::simulated_cuda(), 1024, 512, 1024},
      {1001, 1000, ComputeDevice::cpu(), 640, 640, 639},  // truncated, not rounded
      {3000, 7, ComputeDevice::cpu(), 640, 640, 1},
      {300, 300, ComputeDevice::cpu(), 640, 640, 640},
  };
  for (const Row& row : rows) {
    auto input = preprocess(solid_page(row.w, row.h), row.device, DType::f32);
    ASSERT_TRUE(input) << input.error().to_string();
    EXPECT_EQ(input->tensor.sizes(), (at::IntArrayRef{1, 3, row.side, row.side}));
    EXPECT_EQ(input->resized_width, row.resized_w) << row.w << "x" << row.h;
    EXPECT_EQ(input->resized_height, row.resized_h) << row.w << "x" << row.h;
    const at::Tensor& t = input->tensor;
    // The strips below and to the right of the content must be exactly 0. When the content fills a
    // side, the strip has length 0 and the count is 0 as well.
    EXPECT_EQ(t.narrow(2, row.resized_h, row.side - row.resized_h).count_nonzero().item<std::int64_t>(), 0);
    EXPECT_EQ(t.narrow(3, row.resized_w, row.side - row.resized_w).count_nonzero().item<std::int64_t>(), 0);
    // Even the darkest source byte is 1, so a zero inside the content area would mean that padding
    // had reached into it.
    EXPECT_GT(t.narrow(2, 0, row.resized_h).narrow(3, 0, row.resized_w).min().item<float>(), 0.0f);
  }
  // The simulated CUDA device takes BF16 when asked.
  auto bf16 = preprocess(solid_page(64, 64), ComputeDevice::simulated_cuda(), DType::bf16);
  ASSERT_TRUE(bf16);
  EXPECT_EQ(bf16->tensor.scalar_type(), at::kBFloat16);
  // A page with no width has nothing to scale and must come back as an error.
  EXPECT_FALSE(preprocess(Image::zeros(0, 10, PixelFormat::rgb8), ComputeDevice::cpu(), DType::f32));
}

TEST(Preprocess, NearestSamplingAndChannels) {
  // 1280 × 960 gray+alpha page whose gray value is its column / 8.
  Image page = Image::zeros(1280, 960, PixelFormat::gray_alpha8);
  // The gray values run from 0 to 159, so they fit a byte. The alpha byte is a constant 9, which
  // would show up in the expected values if it leaked into a channel.
  for (std::uint32_t y = 0; y < 960; ++y)
    for (std::uint32_t x = 0; x < 1280; ++x) page.pixel(x, y)[0] = static_cast<std::uint8_t>(x / 8), page.pixel(x, y)[1] = 9;
  auto input = preprocess(page, ComputeDevice::cpu(), DType::f32);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->resized_height, 480u);
  // Column j takes source column ⌊j · 2⌋; gray fills all three channels; alpha is gone.
  at::Tensor row = input->tensor.select(0, 0).select(1, 100);  // [3, 640]
  // Column 333 reads source column 666, whose gray is 666 / 8 = 83, so all three channels hold
  // 83/255 ≈ 0.3255. The integer division repeats the one used to fill the page.
  for (std::int64_t j : {0, 1, 333, 639})
    for (std::int64_t c = 0; c < 3; ++c)
      EXPECT_FLOAT_EQ(row[c][j].item<float>(), static_cast<float>((2 * j) / 8) * 0.00392156862745098f) << j;
}

TEST(MaskTensorToGrayImage, RoundingClampingAndResize) {
  at::Tensor values = at::tensor({0.5f, 0.998f, -0.2f, 1.3f, std::nanf(""), 0.4980392f}).view({1, 6});
  auto image = mask_tensor_to_gray_image(values, 6, 1);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{128, 254, 0, 255, 0, 127}));
  // 2 × 2 → 4 × 3, sampled at pixel centres.
  auto grown = mask_tensor_to_gray_image(at::tensor({0.0f, 1.0f, 1.0f, 0.0f}).view({2, 2}), 4, 3);
  ASSERT_TRUE(grown);
  // Output row y reads source row ⌊(y + 0.5) · 2/3⌋, that is 0, 1, 1, so the middle row repeats
  // the last one. Sampling at pixel corners would give 0, 0, 1 instead.
  EXPECT_EQ(grown->pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 255, 0, 0, 255, 255, 0, 0}));
  // A leading batch dimension is refused, not squeezed away.
  EXPECT_FALSE(mask_tensor_to_gray_image(at::zeros({1, 2, 2}), 2, 2));
}

// UNet mask [1, 1, h, w] with `text` pixels at 1 and a DBNet map whose
// binarisation is 0 everywhere (probability 0, threshold 1).
struct Maps {
  at::Tensor unet;
  at::Tensor dbnet;
};

// Channel 0 of the DBNet map is the probability and channel 1 the threshold. With 0 and 1 the
// binarised value is sigmoid(−50), practically 0, so a test sees just the text it adds.
Maps maps(std::int64_t h, std::int64_t w) {
  at::Tensor dbnet = at::zeros({1, 2, h, w});
  // select returns a view, so the fill writes into dbnet itself.
  dbnet.select(1, 1).fill_(1.0);
  return {at::zeros({1, 1, h, w}), dbnet};
}

// Returns the runs of nonzero pixels in row y as inclusive (first, last) column pairs, from left
// to right. An empty row gives an empty list.
std::vector<std::pair<int, int>> row_runs(const Image& mask, std::uint32_t y) {
  std::vector<std::pair<int, int>> runs;
  for (std::uint32_t x = 0; x < mask.width; ++x) {
    if (mask.pixel(x, y)[0] == 0) continue;
    // A pixel directly after the last run extends it; after a gap, a new run starts.
    if (!runs.empty() && runs.back().second == static_cast<int>(x) - 1)
      runs.back().second = static_cast<int>(x);
    else
      runs.emplace_back(x, x);
  }
  return runs;
}

// The mask is thresholded, closed with radius 10 and dilated by 3. Page and content have the same
// size in this geometry, so no resampling blurs the pixel counts until the last block.
TEST(PostprocessMask, ClosingDilationAndThreshold) {
  const PageGeometry geometry{128, 64, 128, 64};
  {
    Maps m = maps(64, 128);
    m.unet[0][0][32][64] = 1.0f;
    auto mask = postprocess_mask(m.unet, m.dbnet, geometry);
    ASSERT_TRUE(mask);
    // Closing leaves a lone pixel as it is, and dilating by 3 on each side makes it a 7 × 7
    // square: 49 pixels, columns 61 to 67 and rows 29 to 35.
    EXPECT_EQ(std::count(mask->pixels.begin(), mask->pixels.end(), 255), 49);
    for (std::uint32_t y = 29; y <= 35; ++y) EXPECT_EQ(row_runs(*mask, y), (std::vector<std::pair<int, int>>{{61, 67}}));
  }
  struct Gap {
    int second;
    std::vector<std::pair<int, int>> runs;
  } gaps[] = {{85, {{61, 88}}}, {86, {{61, 67}, {83, 89}}}};  // 20 and 21 background pixels between
  // Widened by 10, the pixels at 64 and 85 cover 54–74 and 75–95, which meet, so closing fills
  // 64–85 and dilation makes it 61–88. With the second pixel at 86, column 75 stays uncovered and
  // closing gives back two single pixels.
  for (const Gap& gap : gaps) {
    Maps m = maps(64, 128);
    m.unet[0][0][32][64] = 1.0f;
    m.unet[0][0][32][gap.second] = 1.0f;
    auto mask = postprocess_mask(m.unet, m.dbnet, geometry);
    ASSERT_TRUE(mask);
    EXPECT_EQ(row_runs(*mask, 32), gap.runs) << gap.second;
  }
  {
    // 5 pixels from the left border: joined to it, then dilated.
    Maps m = maps(64, 128);
    m.unet[0][0][32][5] = 1.0f;
    auto mask = postprocess_mask(m.unet, m.dbnet, geometry);
    ASSERT_TRUE(mask);
    // Widening column 5 by 10 reaches the border, and the shrinking step does not count the
    // outside as background, so columns 0 to 5 remain and dilation extends them to 8. Vertically
    // no border is near, so the rows end at 35.
    EXPECT_EQ(row_runs(*mask, 32), (std::vector<std::pair<int, int>>{{0, 8}}));
    EXPECT_EQ(row_runs(*mask, 35), (std::vector<std::pair<int, int>>{{0, 8}}));
    EXPECT_TRUE(row_runs(*mask, 36).empty());
  }
  // The threshold itself is text; the float just below it is not.
  for (float value : {kMaskThreshold, std::nextafter(kMaskThreshold, 0.0f)}) {
    Maps m = maps(64, 128);
    // The DBNet side is practically 0 here, so the larger of the two maps is this value and the
    // comparison falls on it alone.
    m.unet[0][0][10][10] = value;
    auto mask = postprocess_mask(m.unet, m.dbnet, geometry);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->pixel(10, 10)[0], value == kMaskThreshold ? 255 : 0);
  }
  {
    // The binarised DBNet map alone marks text: sigmoid(50 · (1 − 0)) ≈ 1.
    Maps m = maps(64, 128);
    // Tensors are indexed by row, then column, whereas pixel() takes the column first.
    m.dbnet[0][0][40][100] = 1.0f;
    m.dbnet[0][1][40][100] = 0.0f;
    auto mask = postprocess_mask(m.unet, m.dbnet, geometry);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->pixel(100, 40)[0], 255);
  }
  {
    // Scaled back to a 1000 × 500 page from the top-left 64 × 32 of a 64 square.
    Maps m = maps(64, 64);
    // Rows 32 to 63 are padding and stay 0. Had the mask been scaled from the whole square, the
    // lower half of the page would be blank and the count far below 500 000.
    m.unet.narrow(2, 0, 32).fill_(1.0);
    auto mask = postprocess_mask(m.unet, m.dbnet, {1000, 500, 64, 32});
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->width, 1000u);
    EXPECT_EQ(mask->height, 500u);
    EXPECT_EQ(std::count(mask->pixels.begin(), mask->pixels.end(), 255), 1000 * 500);
  }
}

// The byte morphology against the tensor forms it replaced, on maps of the
// benchmark page's geometry (a 1600 × 2400 page scaled to 426 × 640) with
// blobs of text, specks, and text touching the borders.
TEST(PostprocessMask, BytesEqualTheTensorMorphologyOnAFullPage) {
  at::manual_seed(3);
  const PageGeometry geometry{1600, 2400, 426, 640};
  // Scattered specks of text in both maps, a block, a band along the top.
  at::Tensor unet = at::rand({1, 1, 640, 640}).gt(0.997).to(at::kFloat) * at::rand({1, 1, 640, 640});
  unet.narrow(2, 100, 30).narrow(3, 50, 200).fill_(0.9);
  unet.narrow(2, 0, 2).narrow(3, 0, 426).fill_(0.8);
  // The threshold channel stays at 0.5 while the probability channel is overwritten below. A
  // probability of 0.6 then gives sigmoid(5) ≈ 0.993, and one of 0.45 gives sigmoid(−2.5) ≈ 0.08,
  // so specks fall on both sides of the binarisation.
  at::Tensor dbnet = at::full({1, 2, 640, 640}, 0.5f);
  dbnet.select(1, 0).copy_(at::rand({1, 640, 640}).gt(0.998).to(at::kFloat) * at::rand({1, 640, 640}));
  auto mask = postprocess_mask(unet, dbnet, geometry);
  ASSERT_TRUE(mask) << mask.error().to_string();

  // The reference takes the larger of the binarised DBNet value and the UNet value at each pixel,
  // before anything is cropped or scaled.
  at::Tensor combined = at::maximum(at::sigmoid((dbnet[0][0] - dbnet[0][1]).mul(50.0)), unet[0][0]);
  // Columns 426 to 639 are padding, yet the random maps put specks there too. They must be cut off
  // before resizing and morphology, or they would spread into the page.
  at::Tensor text = combined.narrow(0, 0, 640).narrow(1, 0, 426).ge(kMaskThreshold).to(at::kFloat);
  // The map is already 0 or 1 when it is resized, and picking nearest rows and columns keeps it
  // so. The radii 10 and 3 therefore apply to page pixels, not network pixels.
  text = text.index_select(0, nearest_source_indices(2400, 640, at::TensorOptions()))
             .index_select(1, nearest_source_indices(1600, 426, at::TensorOptions()))
             .unsqueeze(0)
             .unsqueeze(0);
  at::Tensor expected =
      dilate_mask_tensor(close_mask_tensor(text, 10), 3).select(0, 0).select(0, 0).mul(255).to(at::kByte).contiguous();
  ASSERT_EQ(mask->pixels.size(), static_cast<std::size_t>(expected.numel()));
  const std::vector<std::uint8_t> expected_bytes(expected.data_ptr<std::uint8_t>(),
                                                 expected.data_ptr<std::uint8_t>() + expected.numel());
  // An all-empty or all-text mask could match without testing the morphology, so both are ruled
  // out first.
  const auto text_pixels = std::count(expected_bytes.begin(), expected_bytes.end(), 255);
  EXPECT_GT(text_pixels, 0);
  EXPECT_LT(text_pixels, static_cast<std::ptrdiff_t>(expected_bytes.size()));
  EXPECT_TRUE(mask->pixels == expected_bytes);
}

// One prediction row as the network lays it out: box centre, box size, objectness, then a score
// for each of two classes.
std::vector<float> prediction(float cx, float cy, float w, float h, float objectness, float c0, float c1) {
  return {cx, cy, w, h, objectness, c0, c1};
}

// Joins the rows end to end, since decode_boxes takes a flat array together with the row width.
std::vector<float> rows_of(std::initializer_list<std::vector<float>> rows) {
  std::vector<float> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return flat;
}

TEST(DecodeBoxes, ThresholdClassChoiceAndMapping) {
  // Both axes scale by 1000/640 = 1.5625 from network to page coordinates.
  const PageGeometry page{1000, 500, 640, 320};
  // The largest float under 0.4, so row 1 misses the threshold by the smallest possible step.
  const float below = std::nextafter(0.4f, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> rows = rows_of({
      prediction(150, 125, 100, 50, 1.0f, 0.4f, 0.1f),     // 0: exactly 0.4, kept
      prediction(150, 125, 100, 50, 1.0f, below, 0.1f),    // 1: skipped
      prediction(150, 125, 100, 50, 0.8f, 0.5f, 0.1f),     // 2: 0.8 · 0.5 = 0.4, kept
      prediction(150, 125, 100, 50, 0.8f, 0.49f, 0.1f),    // 3: skipped
      prediction(20, 20, 10, 10, 0.9f, 0.7f, 0.7f),        // 4: tie goes to class 1
      prediction(630, 5, 40, 20, 0.9f, 0.9f, 0.0f),        // 5: past the right edge and the top
      prediction(150, 125, 100, 50, nan, 0.9f, 0.0f),      // 6: NaN score: skipped
      prediction(150, 125, 100, 50, 0.9f, nan, 0.0f),      // 7: NaN class score wins, skipped
  });
  auto per_class = decode_boxes(rows, 7, page);
  ASSERT_TRUE(per_class);
  ASSERT_EQ(per_class->size(), 2u);
  const auto& c0 = (*per_class)[0];
  // Rows 0, 2 and 5 survive for class 0, in input order.
  ASSERT_EQ(c0.size(), 3u);
  // The left edge is 150 − 50 = 100, which scales to 156.25, and the right edge 200 scales to
  // 312.5. The box is then widened by one page pixel on each side, giving 155.25 and 313.5.
  // Vertically, 100 and 150 become 155.25 and 235.375 in the same way.
  EXPECT_EQ(c0[0], (CandidateBox{0, 155.25f, 155.25f, 313.5f, 235.375f, 0.4f}));
  EXPECT_FLOAT_EQ(c0[1].confidence, 0.4f);
  // Row 5 spans 610 to 650, which scales to about 953 to 1016 and is cut at the page width. Its
  // top edge of −5 is cut at 0.
  EXPECT_EQ(c0[2].xmax, 1000.0f);
  EXPECT_EQ(c0[2].ymin, 0.0f);
  ASSERT_EQ((*per_class)[1].size(), 1u);
  EXPECT_EQ((*per_class)[1][0].class_index, 1u);

  // Ten floats at width 5 form two whole rows, so it is the width that is refused: four box values
  // and objectness leave no room for a class score.
  auto narrow = decode_boxes(std::vector<float>(10, 0.5f), 5, page);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().to_string(), "invalid prediction shape: expected at least 6 outputs, got 5");
}

// Both y values are 0. With inclusive pixel extents that is a height of one, so areas and overlaps
// can be counted along x alone.
CandidateBox candidate(float xmin, float xmax, float confidence, std::uint64_t cls = 0) {
  return {cls, xmin, 0, xmax, 0, confidence};
}

// A box is dropped only when its IoU with a kept box is strictly above the threshold; equality
// keeps it.
TEST(PerClassNms, InclusiveIouAtTheThreshold) {
  // Boxes one pixel high: [0, 19] has area 20; [0, 6] overlaps it by 7: IoU 7/20 = 0.35.
  std::vector<std::vector<CandidateBox>> at_threshold{{candidate(0, 19, 0.9f), candidate(0, 6, 0.8f)}};
  per_class_nms(at_threshold, kIouThreshold);
  EXPECT_EQ(at_threshold[0].size(), 2u);
  // [0, 7] overlaps [0, 19] by 8, so the IoU is 8/20 = 0.4 and the weaker box goes. It stands
  // first in the input, so the result also depends on sorting by confidence.
  std::vector<std::vector<CandidateBox>> above{{candidate(0, 7, 0.8f), candidate(0, 19, 0.9f)}};
  per_class_nms(above, kIouThreshold);
  ASSERT_EQ(above[0].size(), 1u);
  EXPECT_EQ(above[0][0].xmax, 19.0f);
  // Equal confidences: the later row goes.
  std::vector<std::vector<CandidateBox>> tie{{candidate(0, 10, 0.5f), candidate(1, 10, 0.5f)}};
  per_class_nms(tie, kIouThreshold);
  ASSERT_EQ(tie[0].size(), 1u);
  EXPECT_EQ(tie[0][0].xmin, 0.0f);
  // Different classes never suppress each other.
  auto both = suppress_boxes({{candidate(0, 10, 0.5f)}, {candidate(0, 10, 0.9f, 1)}});
  ASSERT_EQ(both.size(), 2u);
  // The result is ordered by class, not by confidence: the 0.5 box of class 0 comes before the 0.9
  // box of class 1.
  EXPECT_EQ(both[0].class_index, 0u);
  // NaN confidences sort last instead of breaking the sort.
  std::vector<std::vector<CandidateBox>> with_nan{
      {candidate(0, 1, NAN), candidate(50, 60, 0.2f), candidate(100, 110, 0.7f)}};
  per_class_nms(with_nan, kIouThreshold);
  // The three boxes are disjoint, so none is suppressed and just their order is tested.
  ASSERT_EQ(with_nan[0].size(), 3u);
  EXPECT_EQ(with_nan[0][0].confidence, 0.7f);
  EXPECT_TRUE(std::isnan(with_nan[0][2].confidence));
}

// The grid-bucketed suppression against comparing every pair, with and
// without vector instructions: crowded and sparse boxes, boxes covering the page, inverted and degenerate extents,
// coordinates that are not finite, and thresholds at and below zero.
TEST(PerClassNms, EqualsComparingWithEveryKeptBox) {
  // Greedy suppression in its plainest form: a box is kept unless its IoU with an already kept box
  // exceeds the threshold. The boxes must arrive in descending confidence. With a threshold of
  // −0.1 even an IoU of 0 exceeds it, so disjoint boxes suppress each other too.
  auto exhaustive = [](std::vector<CandidateBox> boxes, float threshold) {
    std::vector<CandidateBox> kept;
    for (const CandidateBox& box : boxes) {
      const BoxExtent b{box.xmin, box.ymin, box.xmax, box.ymax};
      if (std::none_of(kept.begin(), kept.end(), [&](const CandidateBox& k) {
            return pixel_iou(BoxExtent{k.xmin, k.ymin, k.xmax, k.ymax}, b) > threshold;
          }))
        kept.push_back(box);
    }
    return kept;
  };
  std::mt19937 rng(11);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (int round = 0; round < 40; ++round) {
    // Even rounds spread the boxes over a large page, odd rounds crowd them into 60 × 60. The
    // count grows from 50 to 1610.
    const float page = round % 2 == 0 ? 2400.0f : 60.0f;
    std::vector<CandidateBox> boxes;
    const int count = 50 + round * 40;
    for (int i = 0; i < count; ++i) {
      const float x = uniform(0, page), y = uniform(0, page);
      const float w = i % 17 == 0 ? uniform(page / 2, page) : uniform(0, page / 10), h = uniform(0, page / 10);
      CandidateBox box{0, x, y, std::min(x + w, page), std::min(y + h, page), uniform(0, 1)};
      // These changes build on each other in order. Box 0 meets all four conditions: its sides are
      // swapped, then its right edge is reset twice, and its top becomes −infinity.
      if (i % 23 == 0) std::swap(box.xmin, box.xmax);           // inverted
      if (i % 29 == 0) box.xmax = box.xmin;                      // one pixel wide
      // With inclusive extents the width is xmax − xmin + 1 = 0.5, still positive although the
      // edges are inverted.
      if (i % 31 == 0) box.xmax = box.xmin - 0.5f;               // slightly inverted, still overlapping
      if (i % 37 == 0) box.ymin = i % 2 ? nan : -inf;            // not finite
      boxes.push_back(box);
    }
    for (float threshold : {0.35f, 0.0f, 0.9f, -0.1f, 0.1f, 0.6f}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " threshold " << threshold);
      // per_class_nms works in place, so each threshold starts from a fresh copy of the boxes.
      std::vector<std::vector<CandidateBox>> per_class{boxes};
      per_class_nms(per_class, threshold);
      // The sort is stable so that equal confidences keep their input order, as per_class_nms
      // does. Confidences here are never NaN, so a plain comparison is enough.
      std::vector<CandidateBox> sorted = boxes;
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const CandidateBox& a, const CandidateBox& b) { return a.confidence > b.confidence; });
      const auto expected = exhaustive(sorted, threshold);
      // Without vector instructions the kept boxes are the same.
      std::vector<BoxExtent> extents;
      for (const CandidateBox& b : sorted) extents.push_back({b.xmin, b.ymin, b.xmax, b.ymax});
      ASSERT_EQ(greedy_suppression_on(cpu::VectorIsa::baseline, extents, threshold),
                greedy_suppression_on(cpu::offered_vector_isa(), extents, threshold));
      // Equal sizes are asserted first because the loop below indexes both lists.
      ASSERT_EQ(per_class[0].size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const CandidateBox& a = per_class[0][i];
        const CandidateBox& e = expected[i];
        // Compared bit by bit: NaN coordinates never equal themselves.
        auto bits = [](const CandidateBox& b) {
          std::array<std::uint32_t, 5> out;
          std::memcpy(out.data(), &b.xmin, 4), std::memcpy(&out[1], &b.ymin, 4), std::memcpy(&out[2], &b.xmax, 4);
          std::memcpy(&out[3], &b.ymax, 4), std::memcpy(&out[4], &b.confidence, 4);
          return out;
        };
        EXPECT_EQ(bits(a), bits(e)) << i;
      }
    }
  }
}

TEST(SortedTextBlocks, TopToBottomAsBlocks) {
  // The three boxes have distinct confidences, which serve to identify them after sorting.
  std::vector<CandidateBox> boxes{{0, 0, 50, 10, 70, 0.5f}, {1, 5, 5, 10, 15, 0.6f}, {0, 0, 20, 20, 60, 0.7f}};
  auto blocks = sorted_text_blocks(boxes);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].confidence, 0.6f);  // centre 10
  EXPECT_EQ(blocks[1].confidence, 0.7f);  // centre 40
  EXPECT_EQ(blocks[2].confidence, 0.5f);  // centre 60
  EXPECT_EQ(blocks[0].x, 5.0f);
  // Block sizes are plain differences, 10 − 5 = 5, without the extra pixel that the inclusive IoU
  // counts.
  EXPECT_EQ(blocks[0].width, 5.0f);
  EXPECT_EQ(blocks[0].height, 10.0f);
  EXPECT_FALSE(blocks[0].detector);
  EXPECT_FALSE(blocks[0].line_polygons);
  // A zero-width box still gives a block.
  EXPECT_EQ(boxes_to_text_blocks({{0, 3, 3, 3, 9, 0.4f}}).size(), 1u);
}

}  // namespace
}  // namespace velumi::ml::comic_text_detector
