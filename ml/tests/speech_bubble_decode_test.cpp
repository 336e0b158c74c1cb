// The speech-balloon segmenter's letterbox and decoding on hand-made inputs:
// the letterbox geometry and the prototype cut-out of the worked examples,
// the letterboxed input itself, score threshold, class choice, suppression
// and sorting on injected predictions, and the box-local masks, checked
// byte for byte against masks computed at page size as the published
// decoder does.

#include <cmath>
#include <limits>
#include <random>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "base/image/resize.h"
#include "ml/common/device/torch_device.h"
#include "ml/common/letterbox.h"
#include "ml/detection/candidate_box.h"
#include "ml/speech_bubble_segmentation/postprocess.h"
#include "ml/speech_bubble_segmentation/testing/synthetic_segmenter.h"

namespace velumi::ml::speech_bubble_segmentation {
namespace {

// Pins the two geometries a page passes through: its place in the square network input, and the
// part of the prototypes that this place covers. Both are compared with figures worked out by
// hand, so a change in rounding shows up here first.
TEST(SpeechBubbleLetterbox, GeometryAndPrototypeCutOut) {
  struct Row {
    std::uint32_t width, height;
    float scale;
    std::uint32_t resized_width, resized_height, pad_x, pad_y;
    // The four values are top, left, bottom, right, with bottom and right exclusive. The 800 × 600
    // page is padded by 80 of 640 rows, which is 20 of 160 prototype rows, so its rows run from 20
    // to 140 and its columns from 0 to 160.
    PrototypeCutout cut;  // of 160 × 160 prototypes
  };
  // The third page already fits, so its scale is 1. The second is 426.67 pixels wide after
  // scaling, rounded to 427, and the odd remainder 213 halves to a left pad of 106. In the last, 1
  // · 0.064 would round to no column at all, so both the resized width and the cut-out are kept at
  // least one column wide.
  const Row rows[] = {
      {800, 600, 0.8f, 640, 480, 0, 80, {20, 0, 140, 160}},
      {1000, 1500, 0.42666668f, 427, 640, 106, 0, {0, 27, 160, 133}},
      {640, 480, 1.0f, 640, 480, 0, 80, {20, 0, 140, 160}},
      {1, 10000, 0.064f, 1, 640, 319, 0, {0, 80, 160, 81}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} × {}", row.width, row.height));
    const LetterboxGeometry g = letterbox_geometry(row.width, row.height, 640);
    EXPECT_EQ(g, (LetterboxGeometry{640, row.width, row.height, row.resized_width, row.resized_height, row.pad_x,
                                    row.pad_y, row.scale}));
    // The cut-out is given the page size and not the geometry. For 1000 × 1500 the page covers
    // 106.67 of 160 columns, leaving 26.67 on either side, which gives the edges 27 and 133.
    EXPECT_EQ(prototype_cutout(160, 160, row.width, row.height), row.cut);
  }
  // A page without pixels still has a geometry (its call reports it).
  EXPECT_EQ(letterbox_geometry(0, 0, 64).resized_width, 1u);
  // A single zero side behaves like two: the resized width is still raised to 1.
  EXPECT_EQ(letterbox_geometry(0, 100, 64).resized_width, 1u);
}

TEST(SpeechBubbleLetterbox, PageOnAGreyCanvasScaledToUnitRange) {
  // A 4 × 2 RGBA page fits a 4-pixel square as it is: pad_y 1, no resize.
  Image page = Image::zeros(4, 2, PixelFormat::rgba8);
  // The 32 bytes run from 10 to 41 without a repeat, so a swapped channel, row or column changes
  // some expected value.
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>(10 + i);
  const LetterboxGeometry g = letterbox_geometry(4, 2, 4);
  // The loop below takes rows 0 and 3 for padding, so the test stops here if the pad is anything
  // but 1.
  ASSERT_EQ(g.pad_y, 1u);
  // A geometry made for another page size is refused, here a width of 5 against a page of 4.
  EXPECT_FALSE(letterbox(page, letterbox_geometry(5, 2, 4), 114, ComputeDevice::cpu(), DType::f32));
  // Here page and geometry agree on 0 × 0, and the call still fails because there is nothing to
  // resize.
  EXPECT_FALSE(letterbox(Image{}, letterbox_geometry(0, 0, 4), 114, ComputeDevice::cpu(), DType::f32));
  auto same = letterbox(page, g, 114, ComputeDevice::cpu(), DType::f32);
  ASSERT_TRUE(same) << same.error().to_string();
  ASSERT_EQ(same->sizes(), (at::IntArrayRef{1, 3, 4, 4}));
  // The product is formed in double and narrowed once, and the expected page values below are made
  // the same way.
  const float grey = static_cast<float>(114 * 0.00392156862745098);
  for (std::int64_t c = 0; c < 3; ++c)
    for (std::int64_t y = 0; y < 4; ++y)
      for (std::int64_t x = 0; x < 4; ++x) {
        // Page row y − 1 lands in canvas row y. For y = 2, x = 1, c = 2 the source byte is 10 + (4
        // + 1) · 4 + 2 = 32, so 32/255 is expected. Since c stops at 2, no expected value comes
        // from the alpha byte.
        const float expected =
            y == 0 || y == 3 ? grey : static_cast<float>((10 + ((y - 1) * 4 + x) * 4 + c) * 0.00392156862745098);
        EXPECT_FLOAT_EQ((*same)[0][c][y][x].item<float>(), expected) << c << " " << y << " " << x;
      }

  // A page that must shrink goes through the triangle filter: a flat page stays flat.
  Image flat = Image::zeros(40, 20, PixelFormat::rgb8);
  std::fill(flat.pixels.begin(), flat.pixels.end(), 200);
  // The scale is 0.2, so the page becomes 8 × 4 with two rows of padding above and below. With a
  // fill of 0 the padding can be told from the page, which is 200/255 throughout.
  auto shrunk = letterbox(flat, letterbox_geometry(40, 20, 8), 0, ComputeDevice::cpu(), DType::bf16);
  ASSERT_TRUE(shrunk) << shrunk.error().to_string();
  EXPECT_EQ(shrunk->scalar_type(), at::kBFloat16);
  at::Tensor values = shrunk->to(at::kFloat);
  EXPECT_EQ(values.narrow(2, 0, 2).abs().max().item<float>(), 0.0f);
  // BF16 steps by about 0.004 near 0.78, so the page value is compared with a tolerance, while the
  // zero padding above must be exact.
  EXPECT_NEAR(values.narrow(2, 2, 4).min().item<float>(), 200 / 255.0, 1e-2);
  EXPECT_NEAR(values.narrow(2, 2, 4).max().item<float>(), 200 / 255.0, 1e-2);
}

// The letterbox against the engine's own form of it (a byte canvas of the
// resized page, permuted to planes, converted and scaled by 1/255), bit for
// bit: shrunk and enlarged pages, pads on either axis, odd sizes, every
// pixel layout, pages scaled in several bands of rows.
TEST(SpeechBubbleLetterbox, EqualsTheEnginesCanvasForm) {
  struct Row {
    std::uint32_t width, height, side;
    PixelFormat format;
    DType dtype;
  };
  const Row rows[] = {
      {97, 61, 32, PixelFormat::rgb8, DType::f32},   {61, 97, 32, PixelFormat::rgba8, DType::f32},
      {33, 33, 33, PixelFormat::gray8, DType::f32},  {7, 5, 16, PixelFormat::rgb8, DType::f32},
      {97, 61, 32, PixelFormat::rgb8, DType::bf16},  {61, 97, 32, PixelFormat::rgb8, DType::f16},
      {97, 61, 32, PixelFormat::rgba8, DType::bf16},
      // Scaled pages of more than one band of rows, in every layout.
      {400, 601, 200, PixelFormat::rgba8, DType::f32}, {601, 400, 200, PixelFormat::gray_alpha8, DType::f32},
      {333, 500, 320, PixelFormat::gray8, DType::f32}, {130, 200, 320, PixelFormat::rgb8, DType::f32},
  };
  // A fixed seed gives the same pages on every run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} × {} into {}, dtype {}", row.width, row.height, row.side, dtype_name(row.dtype)));
    Image page = Image::zeros(row.width, row.height, row.format);
    // The cast keeps the low eight bits of each draw, so every byte value can occur, in alpha
    // channels too.
    for (std::uint8_t& v : page.pixels) v = static_cast<std::uint8_t>(random());
    const LetterboxGeometry g = letterbox_geometry(row.width, row.height, row.side);
    auto planes = letterbox(page, g, 114, ComputeDevice::cpu(), row.dtype);
    ASSERT_TRUE(planes) << planes.error().to_string();

    // The reference turns the page into RGB before it resizes. The letterbox has to match this
    // order for the grey and alpha layouts as well.
    Image rgb = to_rgb8(page);
    const image::DecodedImage resized = image::resize_image(
        image::DecodedImage{rgb.width, rgb.height, image::kRgb8, rgb.pixels}, g.resized_width, g.resized_height,
        image::ResizeFilter::triangle);
    // The canvas holds rows, columns, channels in bytes, so the resized page is already rounded to
    // whole byte values before any scaling to floats.
    at::Tensor canvas = at::full({1, row.side, row.side, 3}, 114, at::kByte);
    // narrow() returns views, so copy_ writes into the canvas itself. from_blob does not own the
    // bytes: `resized` has to live until the copy is done, and the const_cast is harmless only
    // because the blob is just read.
    canvas.narrow(1, g.pad_y, g.resized_height)
        .narrow(2, g.pad_x, g.resized_width)
        .copy_(at::from_blob(const_cast<std::uint8_t*>(resized.pixels.data()),
                             {1, g.resized_height, g.resized_width, 3}, at::kByte));
    // The order matters for the narrow types: bytes convert to BF16 and F16 exactly, and the
    // single rounding then happens in the multiplication. Scaling in 32 bits and converting
    // afterwards could differ in the last bit.
    const at::Tensor expected =
        canvas.permute({0, 3, 1, 2}).to(*to_scalar_type(row.dtype)).mul(0.00392156862745098).contiguous();
    ASSERT_EQ(planes->scalar_type(), expected.scalar_type());
    // The result must lie in plain plane order in memory; at::equal compares values and would not
    // notice another layout.
    ASSERT_TRUE(planes->is_contiguous());
    EXPECT_TRUE(at::equal(*planes, expected));
  }
}

// --- Decoding ---------------------------------------------------------------

SpeechBubbleSegmentationConfig decode_config(std::uint64_t classes, std::uint64_t masks) {
  SpeechBubbleSegmentationConfig config = testing::default_config(64);
  config.num_classes = classes;
  config.num_masks = masks;
  config.class_names.clear();
  for (std::uint64_t c = 0; c < classes; ++c) config.class_names.push_back(fmt::format("class{}", c));
  return config;
}

// Predictions (4 + classes + masks, anchors), all scores 0 until set.
struct Predictions {
  at::Tensor table;
  std::int64_t classes;

  // The initialisers use the parameter `classes`, which hides the member of the same name. That
  // matters because `table` is declared first and is built before the member has a value.
  Predictions(std::int64_t classes, std::int64_t masks, std::int64_t anchors)
      : table(at::zeros({4 + classes + masks, anchors})), classes(classes) {}
  // Box corners in input pixels, one score per class, coefficients.
  void set(std::int64_t anchor, std::array<float, 4> corners, std::vector<float> scores,
           std::vector<float> coefficients = {}) {
    // The table stores centre and size, not corners: {60, 60, 70, 70} becomes (65, 65, 10, 10).
    // The whole and half numbers used in these tests survive the way there and back exactly, so
    // boxes can be compared with ==.
    const float values[4] = {(corners[0] + corners[2]) / 2, (corners[1] + corners[3]) / 2, corners[2] - corners[0],
                             corners[3] - corners[1]};
    for (int i = 0; i < 4; ++i) table[i][anchor] = values[i];
    // Scores start at row 4 and coefficients at row 4 + classes. The caller must not pass more
    // scores than classes, since the extra ones would land in the coefficient rows.
    for (std::size_t c = 0; c < scores.size(); ++c) table[4 + static_cast<std::int64_t>(c)][anchor] = scores[c];
    for (std::size_t m = 0; m < coefficients.size(); ++m)
      table[4 + classes + static_cast<std::int64_t>(m)][anchor] = coefficients[m];
  }
};

TEST(SpeechBubbleDecode, ThresholdClassChoiceSuppressionAndOrder) {
  const LetterboxGeometry g = letterbox_geometry(64, 64, 64);  // scale 1, no padding
  const auto config = decode_config(2, 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One anchor for each case, with two classes and two coefficients, so the table has 8 rows and
  // 10 columns.
  Predictions p(2, 2, 10);
  p.set(0, {0, 0, 10, 10}, {0.6f, 0.6f}, {1, 2});        // equal scores: class 1
  p.set(1, {30, 30, 40, 40}, {0.5f, 0.1f}, {3, 4});      // exactly at the threshold: kept
  p.set(2, {30, 30, 40, 40}, {0.4999f, 0.0f});           // just below: dropped
  p.set(3, {1, 0, 11, 10}, {0.7f, 0.2f}, {5, 6});        // overlaps anchor 0 but of class 0: kept
  p.set(4, {2, 0, 12, 10}, {0.0f, 0.55f});               // overlaps anchor 0 in class 1: suppressed
  p.set(5, {50, 50, 60, 60}, {nan, 0.9f}, {7, 8});       // a NaN never wins: class 1 with 0.9
  p.set(6, {50, 0, 60, 10}, {nan, nan});                 // no finite score: dropped
  p.set(7, {50, 20, 60, 30}, {std::numeric_limits<float>::infinity(), 0.0f});  // infinite: dropped
  p.set(8, {-20, -20, -5, -5}, {0.9f, 0.0f});            // outside the page: collapses, dropped
  p.set(9, {60, 60, 70, 70}, {0.8f, 0.0f}, {9, 10});     // cut at the page edge
  // Suppression works within one class. Anchors 0 and 4 are both of class 1 and share 80 of 120
  // units of area, about 0.67 and well over 0.45, so the weaker one goes. Anchors 0 and 3 overlap
  // even more but differ in class.
  auto found = decode_detections(p.table, g, config, 0.5f, 0.45f);
  ASSERT_TRUE(found) << found.error().to_string();
  struct Expected {
    std::uint64_t class_id;
    float score;
    std::array<float, 4> bbox;
    std::vector<float> coefficients;
  };
  // Five of the ten anchors remain, ordered by falling score across the classes and not grouped by
  // class. The box of anchor 9 ends at 64, the page edge.
  const std::vector<Expected> expected = {
      {1, 0.9f, {50, 50, 60, 60}, {7, 8}}, {0, 0.8f, {60, 60, 64, 64}, {9, 10}}, {0, 0.7f, {1, 0, 11, 10}, {5, 6}},
      {1, 0.6f, {0, 0, 10, 10}, {1, 2}},   {0, 0.5f, {30, 30, 40, 40}, {3, 4}},
  };
  ASSERT_EQ(found->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const BubbleDetection& d = (*found)[i];
    EXPECT_EQ(d.class_id, expected[i].class_id);
    EXPECT_EQ(d.class_name, fmt::format("class{}", expected[i].class_id));
    // The scores are compared exactly, because decoding passes them through without any
    // arithmetic.
    EXPECT_EQ(d.score, expected[i].score);
    EXPECT_EQ(d.bbox, expected[i].bbox);
    // The coefficients have to travel with their box through filtering and sorting; a mix-up here
    // would give a balloon the mask of another.
    EXPECT_EQ(d.coefficients, expected[i].coefficients);
  }
}

TEST(SpeechBubbleDecode, AnIouEqualToTheThresholdKeepsTheBoxAndPaddingMapsBack) {
  const auto config = decode_config(1, 1);
  const LetterboxGeometry g = letterbox_geometry(128, 64, 64);  // scale 0.5, pad_y 16
  Predictions p(1, 1, 2);
  // Input pixels map back as x / 0.5 and (y − 16) / 0.5, so this box becomes {0, 0, 10, 10} on the
  // page and the next one {5, 0, 15, 10}.
  p.set(0, {0, 16, 5, 21}, {0.9f});
  p.set(1, {2.5f, 16, 7.5f, 21}, {0.8f});
  const CandidateBox a{0, 0, 0, 10, 10, 0.9f}, b{0, 5, 0, 15, 10, 0.8f};
  // The overlap comes from pixel_iou on the page-space boxes and not from a typed constant, so the
  // threshold equals the computed value to the last bit.
  const float iou = pixel_iou(a, b);
  auto at_threshold = decode_detections(p.table, g, config, 0.5f, iou);
  ASSERT_TRUE(at_threshold);
  ASSERT_EQ(at_threshold->size(), 2u);
  EXPECT_EQ((*at_threshold)[0].bbox, (std::array<float, 4>{0, 0, 10, 10}));
  EXPECT_EQ((*at_threshold)[1].bbox, (std::array<float, 4>{5, 0, 15, 10}));
  // One float step lower, the same overlap exceeds the threshold and the box with score 0.8 is
  // suppressed. Together the two calls pin the comparison as strictly greater.
  auto below = decode_detections(p.table, g, config, 0.5f, std::nextafter(iou, 0.0f));
  ASSERT_TRUE(below);
  EXPECT_EQ(below->size(), 1u);
}

TEST(SpeechBubbleDecode, ShapeErrors) {
  const auto config = decode_config(1, 33);
  // The expected channel count is 4 box values + 1 class + 33 coefficients = 38, one more than the
  // table has.
  auto wrong = decode_detections(at::zeros({37, 8400}), letterbox_geometry(640, 640, 640), config, 0.25f, 0.45f);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "unexpected prediction shape (37, 8400), expected channel count 38");

  BubbleDetection d;
  d.coefficients.assign(33, 0.0f);
  d.bbox = {0, 0, 4, 4};
  auto protos = decode_bubble_masks(at::zeros({32, 16, 16}), 64, 64, config, {d});
  ASSERT_FALSE(protos);
  EXPECT_EQ(protos.error().to_string(), "unexpected proto channel count 32, expected 33");
  // Without detections the prototypes are not looked at.
  auto none = decode_bubble_masks(at::zeros({32, 16, 16}), 64, 64, config, {});
  ASSERT_TRUE(none);
  // An empty result must also pass through the second step, so a page without balloons needs no
  // special case in the caller.
  auto no_instances = bubble_instances(*none, {}, 0.5f);
  ASSERT_TRUE(no_instances);
  EXPECT_TRUE(no_instances->empty());
}

// --- Masks ------------------------------------------------------------------

BubbleDetection detection(std::array<float, 4> bbox, std::vector<float> coefficients, float score = 0.9f) {
  BubbleDetection d;
  d.class_name = "bubble";
  d.coefficients = std::move(coefficients);
  d.bbox = bbox;
  d.score = score;
  return d;
}

// Runs both mask steps as one. The first step reads the detections and the second takes them over,
// so the move must not happen before the planes are built.
Result<std::vector<BubbleInstance>> instances_of(const at::Tensor& prototypes, std::uint32_t w, std::uint32_t h,
                                                 const SpeechBubbleSegmentationConfig& config,
                                                 std::vector<BubbleDetection> detections) {
  auto planes = decode_bubble_masks(prototypes, w, h, config, detections);
  if (!planes) return fail(std::move(planes.error()));
  return bubble_instances(*planes, std::move(detections), config.mask_threshold);
}

TEST(SpeechBubbleMasks, RoundedBoxesThresholdAndEmptyMasks) {
  const auto config = decode_config(1, 1);
  // One prototype: logit +4 on the left half of the page, −4 on the right.
  at::Tensor protos = at::full({1, 16, 16}, -4.0f);
  // The page is 64 wide and the prototypes 16, so each cell covers 4 pixels and columns 0 to 7
  // cover page columns 0 to 31.
  protos.narrow(2, 0, 8).fill_(4.0f);
  auto found = instances_of(protos, 64, 64, config,
                            {detection({2.5f, 3.0f, 10.2f, 7.9f}, {1.0f}),      // x2 = 10.2 → xe = 11
                             detection({40.0f, 0.0f, 60.0f, 64.0f}, {1.0f}),    // all below the threshold
                             detection({20.0f, 60.3f, 40.0f, 70.0f}, {1.0f}),   // cut at the bottom
                             detection({5.0f, 5.0f, 5.4f, 5.6f}, {-1.0f})});    // a logit of −4: nothing
  ASSERT_TRUE(found) << found.error().to_string();
  // Detections whose mask comes out empty are left out of the result, and the remaining two keep
  // their order.
  ASSERT_EQ(found->size(), 2u);
  const BubbleInstance& first = (*found)[0];
  // Lower edges are rounded down and upper edges up: x from 2.5 and 10.2 gives 2 to 11, y from 3.0
  // and 7.9 gives 3 to 8, hence 9 × 5 = 45 pixels. The stored bbox keeps its fractions.
  EXPECT_EQ(std::tuple(first.x, first.y, first.width, first.height), std::tuple(2u, 3u, 9u, 5u));
  EXPECT_EQ(first.area, 45u);
  EXPECT_EQ(first.bbox, (std::array<float, 4>{2.5f, 3.0f, 10.2f, 7.9f}));
  EXPECT_TRUE(std::ranges::all_of(first.mask, [](std::uint8_t v) { return v == 255; }));
  const BubbleInstance& bottom = (*found)[1];
  // The top edge 60.3 goes down to 60 and the bottom edge 70 is cut to the page height 64, leaving
  // 4 rows.
  EXPECT_EQ(std::tuple(bottom.x, bottom.y, bottom.width, bottom.height), std::tuple(20u, 60u, 20u, 4u));
  // Columns 20 … 31 lie in the left half.
  EXPECT_EQ(bottom.area, 12u * 4u);
  // The mask is stored row by row at the width of the box, not of the page. Index x = 12 is page
  // column 32, the first one with the negative logit.
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) EXPECT_EQ(bottom.mask[y * 20 + x], x < 12 ? 255 : 0) << x << "," << y;
}

// The published decoder: one page-size plane per detection (product, cut-out,
// nearest enlargement, sigmoid), then thresholded inside each rounded box.
std::vector<BubbleInstance> page_size_reference(const at::Tensor& protos, std::uint32_t w, std::uint32_t h,
                                                const SpeechBubbleSegmentationConfig& config,
                                                const std::vector<BubbleDetection>& detections) {
  const std::int64_t n = static_cast<std::int64_t>(detections.size()), p = protos.size(0);
  const std::int64_t mh = protos.size(1), mw = protos.size(2);
  at::Tensor coefficients = at::empty({n, p});
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < p; ++j) coefficients[i][j] = detections[i].coefficients[j];
  // Each detection's plane is the sum of the prototypes weighted by its coefficients, done for all
  // detections as one product of n × p and p × (mh · mw).
  at::Tensor masks = coefficients.matmul(protos.reshape({p, mh * mw})).view({n, mh, mw});
  const PrototypeCutout cut = prototype_cutout(mh, mw, w, h);
  at::Tensor cropped = masks.narrow(1, cut.top, cut.rows()).narrow(2, cut.left, cut.cols());
  // Nearest enlargement reads source cell floor(i · in / out). With 30 cut rows on a page of 600,
  // row 599 reads floor(29.95) = 29, the last one. Rounding to the nearest centre instead would
  // shift mask edges.
  auto index = [](std::int64_t out, std::int64_t in) {
    return at::div(at::arange(out, at::kLong) * in, out, "floor").clamp_max(in - 1);
  };
  at::Tensor pages =
      at::sigmoid(cropped.index_select(1, index(h, cut.rows())).index_select(2, index(w, cut.cols()))).contiguous();
  std::vector<BubbleInstance> out;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& b = detections[i].bbox;
    // Clamping to the page before the cast keeps negative or far-off edges from becoming indices
    // outside the plane. A box wholly outside collapses to zero size and is skipped below.
    auto edge = [](double v, std::uint32_t hi) { return static_cast<std::int64_t>(std::clamp(v, 0.0, double(hi))); };
    const std::int64_t x0 = edge(std::floor(b[0]), w), y0 = edge(std::floor(b[1]), h);
    const std::int64_t xe = edge(std::ceil(b[2]), w), ye = edge(std::ceil(b[3]), h);
    if (xe <= x0 || ye <= y0) continue;
    BubbleInstance inst;
    inst.mask.assign(static_cast<std::size_t>((xe - x0) * (ye - y0)), 0);
    // pages[i] is a temporary view, but its storage belongs to `pages`, so the pointer stays valid
    // for the loops. They step by the page width, which needs the contiguous() above.
    const float* plane = pages[i].data_ptr<float>();
    for (std::int64_t y = y0; y < ye; ++y)
      for (std::int64_t x = x0; x < xe; ++x)
        if (plane[y * w + x] >= config.mask_threshold) {
          inst.mask[(y - y0) * (xe - x0) + (x - x0)] = 255;
          ++inst.area;
        }
    if (inst.area == 0) continue;
    inst.class_name = detections[i].class_name;
    inst.x = static_cast<std::uint32_t>(x0), inst.y = static_cast<std::uint32_t>(y0);
    inst.width = static_cast<std::uint32_t>(xe - x0), inst.height = static_cast<std::uint32_t>(ye - y0);
    inst.class_id = detections[i].class_id;
    inst.bbox = b;
    inst.score = detections[i].score;
    out.push_back(std::move(inst));
  }
  return out;
}

TEST(SpeechBubbleMasks, BoxLocalMasksEqualPageSizeMasksByteForByte) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  struct Page {
    std::uint32_t w, h;
    std::int64_t mh, mw;
  };
  // Pages wider, taller and smaller than the prototypes, odd sizes included.
  const Page pages[] = {{800, 600, 40, 40}, {333, 517, 40, 40}, {37, 23, 16, 16}, {2000, 90, 32, 32}, {1, 300, 8, 8}};
  auto config = decode_config(1, 6);
  for (const Page& page : pages) {
    SCOPED_TRACE(fmt::format("{} × {}", page.w, page.h));
    std::normal_distribution<float> normal(0.0f, 2.0f);
    at::Tensor protos = at::empty({6, page.mh, page.mw});
    for (float* v = protos.data_ptr<float>(), *end = v + protos.numel(); v < end; ++v) *v = normal(random);
    std::vector<BubbleDetection> detections;
    for (int i = 0; i < 12; ++i) {
      // Start points run from 5 % before the page to 5 % past it, −40 to 840 on a width of 800, so
      // some boxes are cut at an edge or miss the page entirely.
      const float x1 = unit(random) * page.w * 1.1f - 0.05f * page.w, y1 = unit(random) * page.h * 1.1f - 0.05f * page.h;
      std::vector<float> c(6);
      for (float& v : c) v = unit(random) * 2 - 1;
      detections.push_back(detection({x1, y1, x1 + unit(random) * page.w * 0.6f, y1 + unit(random) * page.h * 0.6f},
                                     c, 1.0f - i * 0.01f));
    }
    // The threshold changes with the prototype height: 40 gives 0.3, 16 gives 0.4, 32 gives 0.5
    // and 8 gives 0.6.
    config.mask_threshold = 0.3f + 0.1f * static_cast<float>(page.mh % 5);
    auto ours = instances_of(protos, page.w, page.h, config, detections);
    ASSERT_TRUE(ours) << ours.error().to_string();
    const auto reference = page_size_reference(protos, page.w, page.h, config, detections);
    ASSERT_EQ(ours->size(), reference.size());
    // Without this, a run in which both sides find nothing would pass without comparing a single
    // mask.
    EXPECT_GT(reference.size(), 0u);
    for (std::size_t i = 0; i < reference.size(); ++i) EXPECT_EQ((*ours)[i], reference[i]) << i;
  }
}

}  // namespace
}  // namespace velumi::ml::speech_bubble_segmentation
