// Page-layout detection: reading-order ranks, region polygons, decoding of
// hand-made network outputs into ordered regions, and the detector end to end
// on a tiny synthetic model (loading errors, preprocessing, the timing event).

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "ml/common/contours/mask_contours.h"
#include "ml/image/image.h"
#include "ml/pp_doclayout_v3/detector_state.h"
#include "ml/pp_doclayout_v3/layout_regions.h"
#include "ml/pp_doclayout_v3/model_files.h"
#include "ml/pp_doclayout_v3/pp_doclayout_v3.h"
#include "ml/pp_doclayout_v3/testing/synthetic_layout.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

float layout_test_sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

std::vector<float> upper_triangle(std::size_t q, float upper, float lower) {
  std::vector<float> logits(q * q);
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b) logits[a * q + b] = a < b ? upper : lower;
  return logits;
}

TEST(LayoutReadingOrder, RanksFromTheUpperTriangle) {
  EXPECT_TRUE(reading_order_ranks({}, 0).empty());
  EXPECT_EQ(reading_order_ranks(std::vector<float>{3.0f}, 1), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(reading_order_ranks(upper_triangle(4, 20.0f, 0.0f), 4), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(reading_order_ranks(upper_triangle(4, -20.0f, 0.0f), 4), (std::vector<std::uint64_t>{3, 2, 1, 0}));
  // Entries on and below the diagonal are never read.
  EXPECT_EQ(reading_order_ranks(upper_triangle(4, -20.0f, 50.0f), 4), (std::vector<std::uint64_t>{3, 2, 1, 0}));
  // Query 2 before everyone, then 0, 1: predecessors 1, 2, 0.
  std::vector<float> mixed(9, 0.0f);
  mixed[0 * 3 + 1] = 10.0f;   // 0 before 1
  mixed[0 * 3 + 2] = -10.0f;  // 2 before 0
  mixed[1 * 3 + 2] = -10.0f;  // 2 before 1
  EXPECT_EQ(reading_order_ranks(mixed, 3), (std::vector<std::uint64_t>{1, 2, 0}));
}

// A Wm × Hm grid of logits −1 with the given cells set to 1.
struct TestMask {
  std::uint32_t width, height;
  std::vector<float> values;
  TestMask(std::uint32_t w, std::uint32_t h) : width(w), height(h), values(std::size_t{w} * h, -1.0f) {}
  void fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, float v = 1.0f) {
    for (std::uint32_t r = y; r < y + h; ++r)
      for (std::uint32_t c = x; c < x + w; ++c) values[std::size_t{r} * width + c] = v;
  }
  MaskGrid grid() const { return {.values = values, .width = width, .height = height}; }
};

std::vector<PolygonPoint> rectangle(float x1, float y1, float x2, float y2) {
  return {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
}

TEST(LayoutPolygons, FallbacksBlobsHolesAndOffsets) {
  TestMask mask(16, 16);
  mask.fill(1, 1, 2, 2);  // a small blob
  mask.fill(8, 8, 4, 3);  // the larger one
  // Scale 1: the page is the network input, the grid a quarter of it.
  const std::array<float, 4> page{0, 0, 64, 64};
  const auto blobs = mask_to_polygon(page, mask.grid(), 1.0f, 1.0f, 0.0f);
  ASSERT_GE(blobs.size(), 4u);
  for (const PolygonPoint& p : blobs) {
    EXPECT_GE(p.x, 32.0f);
    EXPECT_LT(p.x, 48.0f);
    EXPECT_GE(p.y, 32.0f);
    EXPECT_LT(p.y, 44.0f);
  }
  TestMask holed = mask;
  holed.fill(9, 9, 2, 1, -1.0f);
  EXPECT_EQ(mask_to_polygon(page, holed.grid(), 1.0f, 1.0f, 0.0f), blobs);
  // Cells at exactly the threshold count; below it they do not.
  EXPECT_EQ(mask_to_polygon(page, mask.grid(), 1.0f, 1.0f, 1.0f), blobs);
  EXPECT_EQ(mask_to_polygon(page, mask.grid(), 1.0f, 1.0f, 1.5f), rectangle(0, 0, 64, 64));

  // Narrower than a grid cell after mapping: the rectangle.
  const std::array<float, 4> narrow{10, 10, 11, 30};
  EXPECT_EQ(mask_to_polygon(narrow, mask.grid(), 1.0f, 1.0f, 0.0f), rectangle(10, 10, 11, 30));
  // A single foreground pixel is a border of one point: the rectangle.
  TestMask dot(16, 16);
  dot.fill(5, 5, 1, 1);
  const std::array<float, 4> one_cell{20, 20, 21, 21};
  EXPECT_EQ(mask_to_polygon(one_cell, dot.grid(), 4.0f, 4.0f, 0.0f), rectangle(20, 20, 21, 21));
  // NaN never counts as foreground.
  TestMask nan_mask(16, 16);
  nan_mask.fill(0, 0, 16, 16, std::nanf(""));
  EXPECT_EQ(mask_to_polygon(page, nan_mask.grid(), 1.0f, 1.0f, 0.0f), rectangle(0, 0, 64, 64));

  // Points are the unrounded corner plus whole pixels.
  TestMask full(16, 16);
  full.fill(0, 0, 16, 16);
  const auto shifted = mask_to_polygon({10.4f, 0.0f, 50.4f, 20.0f}, full.grid(), 1.0f, 1.0f, 0.0f);
  ASSERT_GE(shifted.size(), 4u);
  bool has_10_4 = false, has_11_4 = false;
  for (const PolygonPoint& p : shifted) {
    EXPECT_FLOAT_EQ(p.x - 10.4f, std::round(p.x - 10.4f));
    has_10_4 |= p.x == 10.4f;
    has_11_4 |= p.x == 1.0f + 10.4f;
  }
  EXPECT_TRUE(has_10_4 && has_11_4);
  // A box reaching past the grid is clamped to it.
  EXPECT_GE(mask_to_polygon({0, 0, 200, 200}, full.grid(), 1.0f, 1.0f, 0.0f).size(), 4u);
}

// The outline as first written: the crop thresholded, resized to the box's
// pixels and traced whole, the largest outer border (first among equals).
std::vector<PolygonPoint> traced_at_page_size(const std::array<float, 4>& box, const TestMask& mask, float scale_x,
                                              float scale_y, float threshold) {
  const auto bw = static_cast<std::uint32_t>(std::max(1.0f, std::round(box[2]) - std::round(box[0])));
  const auto bh = static_cast<std::uint32_t>(std::max(1.0f, std::round(box[3]) - std::round(box[1])));
  auto grid = [](float v, float scale, std::uint32_t size) {
    return static_cast<std::uint32_t>(std::clamp(std::round(v * scale * 0.25f), 0.0f, static_cast<float>(size)));
  };
  const std::uint32_t gx1 = grid(box[0], scale_x, mask.width), gx2 = grid(box[2], scale_x, mask.width);
  const std::uint32_t gy1 = grid(box[1], scale_y, mask.height), gy2 = grid(box[3], scale_y, mask.height);
  const std::vector<PolygonPoint> rectangle_of_box = rectangle(box[0], box[1], box[2], box[3]);
  if (gx1 >= gx2 || gy1 >= gy2) return rectangle_of_box;
  Image crop = Image::zeros(gx2 - gx1, gy2 - gy1, PixelFormat::gray8);
  for (std::uint32_t r = 0; r < crop.height; ++r)
    for (std::uint32_t c = 0; c < crop.width; ++c)
      if (mask.values[std::size_t{gy1 + r} * mask.width + gx1 + c] >= threshold) *crop.pixel(c, r) = 255;
  std::vector<PolygonPoint> best;
  double best_area = 0.0;
  for (const MaskContour& contour : find_mask_contours(resize_nearest(crop, bw, bh), 0)) {
    if (contour.kind != BorderKind::outer) continue;
    std::vector<PolygonPoint> points;
    for (const ContourPoint& p : contour.points)
      points.push_back({static_cast<float>(p.x) + box[0], static_cast<float>(p.y) + box[1]});
    double sum = 0.0;
    for (std::size_t k = 0; k < points.size() && points.size() > 2; ++k) {
      const PolygonPoint& a = points[k];
      const PolygonPoint& b = points[(k + 1) % points.size()];
      sum += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    }
    if (std::abs(sum) * 0.5 > best_area) {
      best_area = std::abs(sum) * 0.5;
      best = std::move(points);
    }
  }
  return best.size() >= 4 ? best : rectangle_of_box;
}

TEST(LayoutPolygons, SameOutlinesAsTracingTheResizedCrop) {
  TestMask mask(40, 30);
  mask.fill(0, 0, 1, 12);    // a stroke one cell thin on the left edge
  mask.fill(3, 2, 9, 1);     // and one along a row
  for (std::uint32_t k = 0; k < 8; ++k) mask.fill(14 + k, 1 + k, 1, 1);  // a diagonal one
  mask.fill(24, 0, 16, 10);  // a block touching the top and right edges
  mask.fill(28, 3, 4, 3, -1.0f);  // with a hole
  mask.fill(30, 4, 1, 1);    // and an island in the hole
  mask.fill(5, 15, 6, 6);    // two blobs of the same size
  mask.fill(20, 15, 6, 6);
  mask.fill(2, 24, 36, 6);   // a wide one on the bottom edge
  mask.fill(10, 26, 1, 1, -1.0f);
  mask.fill(37, 29, 1, 1, 0.3f);  // near the threshold

  struct Case {
    std::array<float, 4> box;
    float scale_x, scale_y, threshold;
  };
  const std::vector<Case> cases{
      {{0, 0, 160, 120}, 1.0f, 1.0f, 0.0f},           // the whole grid, 4 pixels a cell
      {{0, 0, 320, 240}, 0.5f, 0.5f, 0.0f},           // 8 pixels a cell
      {{0, 0, 213.3f, 137.9f}, 0.75f, 0.87f, 0.0f},   // scales that are not whole
      {{10.4f, 3.6f, 97.2f, 61.5f}, 1.0f, 1.0f, 0.0f},  // part of the grid, fractional corner
      {{60.2f, 50.7f, 160, 120}, 1.0f, 1.0f, 0.3f},
      {{0, 0, 640, 120}, 0.25f, 1.0f, 0.0f},          // stretched one way only
      {{30, 20, 1000, 900}, 0.16f, 0.13f, 0.5f},
      {{0, 0, 30, 25}, 5.33f, 4.8f, 0.0f},            // shrunk: fewer pixels than cells
      {{0, 0, 150, 20}, 1.0f, 6.0f, 0.0f},            // shrunk one way only
      {{50, 60, 51, 61}, 1.0f, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.box[0] << "," << c.box[1] << "," << c.box[2] << "," << c.box[3] << " scale "
                                    << c.scale_x << "," << c.scale_y);
    EXPECT_EQ(mask_to_polygon(c.box, mask.grid(), c.scale_x, c.scale_y, c.threshold),
              traced_at_page_size(c.box, mask, c.scale_x, c.scale_y, c.threshold));
  }
}

TEST(LayoutBoxesAndLabels, ClampedBoxesAndMissingLabels) {
  EXPECT_EQ(to_page_box({0.5f, 0.5f, 0.2f, 0.4f}, 100, 50), (std::array<float, 4>{40, 15, 60, 35}));
  EXPECT_EQ(to_page_box({0.95f, 0.02f, 0.2f, 0.1f}, 100, 50)[2], 100.0f);
  EXPECT_EQ(to_page_box({0.95f, 0.02f, 0.2f, 0.1f}, 100, 50)[1], 0.0f);
  EXPECT_TRUE(std::isnan(to_page_box({NAN, 0.5f, 0.1f, 0.1f}, 100, 50)[0]));
  const StringMap labels{{"7", "text"}, {"07", "odd"}};
  EXPECT_EQ(class_label(labels, 7), "text");
  EXPECT_EQ(class_label(labels, 12), "label_12");
}

// Outputs of one page with Q = 4 queries and C = 13 classes.
struct HandMadeOutputs {
  static constexpr std::int64_t kQ = 4, kC = 13;
  at::Tensor logits = at::full({1, kQ, kC}, -10.0f);
  at::Tensor boxes = at::full({1, kQ, 4}, 0.5f);
  at::Tensor order = at::tensor(upper_triangle(kQ, -20.0f, -10000.0f)).view({1, kQ, kQ});
  at::Tensor masks = at::full({1, kQ, 4, 4}, 1.0f);

  PPDocLayoutV3Output output() const { return {logits, boxes, order, masks}; }
};

TEST(LayoutDecoding, CandidatesThresholdOrderAndBoxes) {
  HandMadeOutputs made;
  const float at_threshold = -1.0986123f;
  made.logits[0][0][0] = at_threshold;  // query 0: exactly the threshold
  made.logits[0][1][0] = 5.0f;          // query 1: two classes
  made.logits[0][1][1] = 4.0f;
  made.logits[0][2][12] = 3.0f;  // query 2: a class without a label
  made.boxes[0][0] = at::tensor({0.95f, 0.02f, 0.2f, 0.1f});
  const StringMap labels{{"0", "text"}, {"1", "paragraph_title"}};
  const float threshold = layout_test_sigmoid(at_threshold);
  const LayoutDecoding decoding{.id2label = labels, .threshold = threshold, .input_width = 16, .input_height = 16};
  const std::vector<PageSize> pages{{100, 50}};

  auto layouts = decode_layout_outputs(made.output(), pages, decoding, false);
  ASSERT_TRUE(layouts) << layouts.error().to_string();
  ASSERT_EQ(layouts->size(), 1u);
  const PageLayout& page = (*layouts)[0];
  EXPECT_EQ(page.width, 100u);
  EXPECT_EQ(page.height, 50u);
  // Reversed reading order: query 3 (no region), 2, 1 (two regions), 0.
  ASSERT_EQ(page.regions.size(), 4u);
  EXPECT_EQ(page.regions[0].label, "label_12");
  EXPECT_EQ(page.regions[0].class_id, 12u);
  EXPECT_EQ(page.regions[1].box, page.regions[2].box);
  EXPECT_EQ(std::set<std::string>({page.regions[1].label, page.regions[2].label}),
            (std::set<std::string>{"text", "paragraph_title"}));
  EXPECT_EQ(page.regions[3].label, "text");
  EXPECT_EQ(page.regions[3].score, threshold);
  EXPECT_EQ(page.regions[3].box, (std::array<float, 4>{85, 0, 100, 3.5f}));
  for (std::size_t i = 0; i < page.regions.size(); ++i) {
    EXPECT_EQ(page.regions[i].order, i);
    EXPECT_TRUE(page.regions[i].polygon.empty());
  }

  // With masks read, every region gets an outline; the same region order.
  auto with_polygons = decode_layout_outputs(made.output(), pages, decoding, true);
  ASSERT_TRUE(with_polygons);
  ASSERT_EQ((*with_polygons)[0].regions.size(), 4u);
  for (const LayoutRegion& region : (*with_polygons)[0].regions) EXPECT_GE(region.polygon.size(), 4u);
  EXPECT_EQ((*with_polygons)[0].regions[1].polygon, (*with_polygons)[0].regions[2].polygon);

  // A higher threshold leaves the page empty, with its size.
  const LayoutDecoding strict{.id2label = labels, .threshold = 0.9999f, .input_width = 16, .input_height = 16};
  auto none = decode_layout_outputs(made.output(), pages, strict, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)[0].regions.empty());
  EXPECT_EQ((*none)[0].width, 100u);

  const std::vector<PageSize> two{{100, 50}, {100, 50}};
  auto mismatch = decode_layout_outputs(made.output(), two, decoding, false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "batch size mismatch between model outputs and images");
}

class LayoutDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cache = ml::testing::TempHfCache::create();
    ASSERT_TRUE(cache);
    cache_.emplace(std::move(*cache));
    config_ = testing::tiny_layout_config();
    preprocessor_ = testing::tiny_layout_preprocessor();
  }
  Result<PPDocLayoutV3> load() {
    VELUMI_TRY(testing::add_synthetic_layout_model(*cache_, config_, preprocessor_, 9));
    return PPDocLayoutV3::load(cached_hf_files(cache_->cache_dir()), /*cpu_only=*/true);
  }

  std::optional<ml::testing::TempHfCache> cache_;
  PPDocLayoutV3Config config_;
  PPDocLayoutV3PreprocessorConfig preprocessor_;
};

image::DecodedImage test_page(std::uint32_t w, std::uint32_t h, image::PixelFormat format) {
  image::DecodedImage page{w, h, format, {}};
  page.pixels.resize(std::size_t{w} * h * format.bytes_per_pixel());
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 37) % 251);
  return page;
}

TEST_F(LayoutDetector, DetectsPagesOfAnySizeAndLogsTimings) {
  auto layout = load();
  ASSERT_TRUE(layout) << layout.error().to_string();
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(capture);

  auto nothing = layout->detect_layout_batch({}, 0.25f, true);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_TRUE(capture->records().empty());

  const image::DecodedImage rgba = test_page(120, 90, image::kRgba8);
  auto single = layout->detect_layout(rgba, 0.25f);
  ASSERT_TRUE(single) << single.error().to_string();
  EXPECT_EQ(single->width, 120u);
  EXPECT_LE(single->regions.size(), 10u);
  for (const LayoutRegion& region : single->regions) {
    EXPECT_TRUE(region.polygon.empty());
    EXPECT_GE(region.score, 0.25f);
    EXPECT_LE(region.box[2], 120.0f);
    EXPECT_LE(region.box[3], 90.0f);
  }
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::info);
  EXPECT_EQ(records[0].target, "velumi_ml::pp_doclayout_v3");
  EXPECT_EQ(records[0].message, "pp-doclayout-v3 timings");
  std::vector<std::string> keys;
  for (const auto& field : records[0].fields) keys.push_back(field.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"images", "include_polygons", "regions", "preprocess_ms", "forward_ms",
                                            "postprocess_ms", "total_ms"}));
  EXPECT_EQ(records[0].fields[1].value, "false");
  EXPECT_EQ(records[0].fields[2].value, fmt::format("{}", single->regions.size()));

  // A batch of two formats, with polygons: the RGBA page gives the same
  // regions as alone; every region has an outline.
  const image::DecodedImage grey16 = test_page(64, 64, {image::ColorLayout::grey, image::ChannelType::u16});
  const std::vector<image::DecodedImage> pages{rgba, grey16};
  auto batch = layout->detect_layout_batch(pages, 0.25f, true);
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  ASSERT_EQ((*batch)[0].regions.size(), single->regions.size());
  for (std::size_t i = 0; i < single->regions.size(); ++i) {
    EXPECT_EQ((*batch)[0].regions[i].label, single->regions[i].label);
    EXPECT_NEAR((*batch)[0].regions[i].box[0], single->regions[i].box[0], 1e-3);
  }
  for (const PageLayout& page : *batch)
    for (const LayoutRegion& region : page.regions) EXPECT_GE(region.polygon.size(), 4u);
  records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].fields[0].value, "2");
  EXPECT_EQ(records[1].fields[1].value, "true");
}

TEST_F(LayoutDetector, WithoutResizingOnlyTheInputSizeWorks) {
  preprocessor_.do_resize = false;
  auto layout = load();
  ASSERT_TRUE(layout) << layout.error().to_string();
  EXPECT_TRUE(layout->detect_layout(test_page(64, 64, image::kRgb8), 0.25f));
  auto refused = layout->detect_layout(test_page(64, 48, image::kRgb8), 0.25f);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("invalid for input of size"), std::string::npos)
      << refused.error().to_string();
}

TEST_F(LayoutDetector, ConfigurationErrorsNameTheFile) {
  ASSERT_TRUE(cache_->add_file(kRepository, kConfigFile, std::vector<std::uint8_t>{'{', '"'}));
  const std::string preprocessor = testing::layout_preprocessor_json(preprocessor_);
  ASSERT_TRUE(cache_->add_file(kRepository, kPreprocessorConfigFile,
                               std::vector<std::uint8_t>(preprocessor.begin(), preprocessor.end())));
  auto files = cached_hf_files(cache_->cache_dir());
  auto broken = PPDocLayoutV3::load(files, true);
  ASSERT_FALSE(broken);
  const auto path = files(kRepository, kConfigFile).value().string();
  const auto& chain = broken.error().chain();
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "failed to load " + path);
  EXPECT_EQ(chain[1], "failed to parse " + path);
}

}  // namespace
}  // namespace velumi::ml::pp_doclayout_v3
