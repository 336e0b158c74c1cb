// The YOLOv5 network: module tree and weight names through the recording
// store, the detection decoding on zero head weights, row counts, and the
// zero-padded pooling of the SPPF block.

#include <functional>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/testing/recording_weights.h"
#include "ml/tests/support/edited_weights.h"
#include "ml/yolov5/yolo_v5.h"

namespace velumi::ml {
namespace {

using testing::RecordingWeights;
using testing::WeightRequest;

// Loads the whole network for 2 classes and 3 anchors against a store that records each request,
// so the names, shapes and order asked for by load_yolo_v5 can be checked without a weight file.
// Reordering the loads breaks the checks on the first and last request even when the resulting
// network is the same.
TEST(YoloV5Loading, ModuleTreeAndWeightNames) {
  auto recording = std::make_shared<RecordingWeights>();
  auto net = load_yolo_v5(WeightStore(recording, DType::f32, ComputeDevice::cpu()), 2, 3);
  ASSERT_TRUE(net) << net.error().to_string();
  auto requests = recording->requests();
  auto find = [&](const std::string& name) {
    return std::find_if(requests.begin(), requests.end(), [&](const WeightRequest& r) { return r.name == name; });
  };
  // Batch norm before convolution; the stem's kernel is 6 × 6.
  EXPECT_EQ(requests.front(), (WeightRequest{"model.0.bn.running_mean", Shape{32}}));
  // Stops the test here if the name was never requested, since the next line dereferences the
  // iterator.
  ASSERT_NE(find("model.0.conv.weight"), requests.end());
  EXPECT_EQ(find("model.0.conv.weight")->shape, (Shape{32, 3, 6, 6}));
  EXPECT_EQ(find("model.2.m.0.cv1.bn.running_var")->shape, (Shape{32}));
  EXPECT_EQ(find("model.6.m.2.cv2.conv.weight")->shape, (Shape{128, 128, 3, 3}));
  EXPECT_EQ(find("model.9.cv2.conv.weight")->shape, (Shape{512, 1024, 1, 1}));
  EXPECT_EQ(find("model.13.cv3.conv.weight")->shape, (Shape{256, 256, 1, 1}));
  // The channel count is anchors × (classes + 5): 3 × (2 + 5) = 21.
  EXPECT_EQ(find("model.24.m.0.weight")->shape, (Shape{21, 128, 1, 1}));
  EXPECT_EQ(find("model.24.m.2.bias")->shape, (Shape{21}));
  // The anchors come last, after every convolution.
  EXPECT_EQ(requests.back(), (WeightRequest{"model.24.anchors", Shape{3, 3, 2}}));
  for (const auto& r : requests)
    for (const char* weightless : {"model.11.", "model.12.", "model.15.", "model.16.", "model.19.", "model.22."})
      EXPECT_FALSE(r.name.starts_with(weightless)) << r.name;
  // 9 Conv blocks, 8 C3 blocks (3 Conv each, 11 bottlenecks of 2), SPPF (2):
  // 57 Conv blocks of 5 tensors, then 3 detection convolutions and the anchors.
  EXPECT_EQ(requests.size(), (9u + 24u + 22u + 2u) * 5u + 7u);

  EXPECT_EQ(net->detect.no, 7);
  EXPECT_EQ(net->detect.na, 3);
  EXPECT_EQ(net->detect.stride, (std::array<float, 3>{8, 16, 32}));
  EXPECT_DOUBLE_EQ(net->m0.bn.eps, 0.001);
  EXPECT_EQ(net->m0.conv.settings.padding, 2);
  EXPECT_EQ(net->m8.m.size(), 1u);
  EXPECT_TRUE(net->m4.m[1].add);
  // The backbone bottlenecks add their input, while those of the four head blocks do not; the flag
  // comes from the shortcut argument of load_c3 and leaves no mark on weight names or shapes, so
  // it is checked here.
  for (const yolo_v5::C3* head : {&net->m13, &net->m17, &net->m20, &net->m23}) EXPECT_FALSE(head->m[0].add);
}

// Loads the network through a store that drops the tensor `missing` and gives the tensor
// `reshaped` the shape `shape`. The class count defaults to 2, which matches the 21-channel
// detection convolutions.
Result<YoloV5> load_with(std::string missing, std::string reshaped = {}, Shape shape = {}, std::int64_t nc = 2) {
  auto backend = std::make_shared<testing::EditedWeights>(std::move(missing), std::move(reshaped), std::move(shape));
  return load_yolo_v5(WeightStore(backend, DType::f32, ComputeDevice::cpu()), nc, 3);
}

TEST(YoloV5Loading, MissingAndMisshapenTensorsFail) {
  ASSERT_TRUE(load_with(""));
  auto stem = load_with("", "model.0.conv.weight", {32, 3, 3, 3});
  ASSERT_FALSE(stem);
  EXPECT_NE(stem.error().to_string().find("model.0.conv.weight"), std::string::npos) << stem.error().to_string();
  auto anchors = load_with("model.24.anchors");
  ASSERT_FALSE(anchors);
  // The full text is compared, so the loader must hand on the store's error without wrapping it.
  EXPECT_EQ(anchors.error().to_string(), missing_tensor_error("model.24.anchors").to_string());
  // Weights for 2 classes refuse a load for 80 on the first detection convolution.
  auto other = load_with("", "model.24.m.0.weight", {21, 128, 1, 1}, 80);
  // 80 classes ask for 3 × 85 = 255 output channels, and the stored tensor has 21.
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().to_string().find("model.24.m.0.weight"), std::string::npos);
}

// Builds a detection head whose convolutions return 0 for whatever input they get, so every
// sigmoid is exactly 0.5 and the decoded rows depend only on grid, anchors and stride.
yolo_v5::Detect zero_head() {
  yolo_v5::Detect head;
  const std::int64_t channels[3] = {128, 256, 512};
  for (int i = 0; i < 3; ++i) {
    head.m[i].weight = at::zeros({21, channels[i], 1, 1});
    head.m[i].bias = at::zeros({21});
  }
  // The values run from 0.25 to 4.5 without repeats, so a mix-up of level, anchor or width and
  // height changes the result. Multiples of a quarter are exact in binary, which allows the
  // comparisons below to use plain equality.
  head.anchors = at::arange(1, 19, at::kFloat).view({3, 3, 2}) * 0.25;
  head.no = 7;
  head.na = 3;
  return head;
}

TEST(YoloV5Detect, ZeroLogitsDecodeToCellCentresAndAnchorSizes) {
  at::NoGradGuard no_grad;
  const yolo_v5::Detect head = zero_head();
  const std::int64_t sides[3] = {128, 64, 32};  // a 1024 input
  const std::int64_t channels[3] = {128, 256, 512};
  std::int64_t total = 0;
  for (std::size_t level = 0; level < 3; ++level) {
    const std::int64_t n = sides[level];
    // The random features must not show in the output, because the zero kernel cancels them.
    at::Tensor rows = head.decode_level(level, at::randn({1, channels[level], n, n}));
    ASSERT_EQ(rows.sizes(), (at::IntArrayRef{1, 3 * n * n, 7}));
    total += rows.size(1);
    const float stride = head.stride[level];
    // The samples are the very first row, row 1 and column 3 of anchor 0, row 5 and column 7 of
    // anchor 1, and the last cell of the last anchor. At n = 128 the third one is 16384 + 640 + 7
    // = 17031.
    for (std::int64_t r : {std::int64_t{0}, n + 3, n * n + 5 * n + 7, 3 * n * n - 1}) {
      // Undoes the flattening of decode_level: the column runs fastest, then the row, then the
      // anchor.
      const std::int64_t column = r % n, row = (r / n) % n, anchor = r / (n * n);
      at::Tensor v = rows[0][r];
      // A sigmoid of 0.5 gives 0.5 × 2 − 0.5 = 0.5, the middle of the cell, which the stride
      // scales to input pixels.
      EXPECT_EQ(v[0].item<float>(), (0.5f + static_cast<float>(column)) * stride) << level << ":" << r;
      EXPECT_EQ(v[1].item<float>(), (0.5f + static_cast<float>(row)) * stride) << level << ":" << r;
      // The size factor is (0.5 × 2)² = 1, so the anchor comes back scaled by the stride alone.
      EXPECT_EQ(v[2].item<float>(), head.anchors[level][anchor][0].item<float>() * stride);
      EXPECT_EQ(v[3].item<float>(), head.anchors[level][anchor][1].item<float>() * stride);
      EXPECT_EQ(v[4].item<float>(), 0.5f);
      EXPECT_EQ(v[6].item<float>(), 0.5f);
    }
  }
  // 3 × (128² + 64² + 32²) = 3 × 21504.
  EXPECT_EQ(total, 64512);
  // A 640 input: 80, 40 and 20 cells a side.
  std::int64_t rows_640 = 0;
  for (std::size_t level = 0; level < 3; ++level) {
    const std::int64_t n = 80 >> level;
    rows_640 += head.decode_level(level, at::zeros({1, 128 << level, n, n})).size(1);
  }
  // 3 × (6400 + 1600 + 400).
  EXPECT_EQ(rows_640, 25200);
}

TEST(YoloV5Sppf, PoolingPadsWithZeros) {
  // Values lie between −2 and −1, so a padded zero wins in any window that contains one.
  at::Tensor x = -1 - at::rand({1, 1, 9, 9});  // all negative
  at::Tensor y = yolo_v5::sppf_max_pool(x, 2, 5);
  ASSERT_EQ(y.sizes(), x.sizes());
  for (std::int64_t i = 0; i < 9; ++i)
    for (std::int64_t j = 0; j < 9; ++j) {
      // With padding 2 the window of output i covers inputs i − 2 to i + 2. It stays inside the 9
      // × 9 map for i from 2 to 6, and elsewhere it takes in padding.
      const bool border = i < 2 || j < 2 || i > 6 || j > 6;
      const float expected = border ? 0.0f : x[0][0].narrow(0, i - 2, 5).narrow(1, j - 2, 5).max().item<float>();
      EXPECT_EQ(y[0][0][i][j].item<float>(), expected) << i << "," << j;
    }
}

TEST(YoloV5Sppf, SmallMapsAndSizes) {
  // k = 3, p = 1: the zeros win at the eight border positions of a negative map.
  at::Tensor negative = yolo_v5::sppf_max_pool(at::full({1, 1, 3, 3}, -1.0f), 1, 3);
  at::Tensor expected = at::zeros({1, 1, 3, 3});
  // Only the centre window covers the map and no padding, so it alone keeps −1.
  expected[0][0][1][1] = -1.0f;
  EXPECT_TRUE(at::equal(negative, expected)) << negative;
  // On a positive map the zeros never win, and the border keeps its value.
  EXPECT_TRUE(at::equal(yolo_v5::sppf_max_pool(at::full({1, 1, 3, 3}, 2.0f), 1, 3), at::full({1, 1, 3, 3}, 2.0f)));
  // k = 5, p = 2 on a single negative pixel.
  EXPECT_TRUE(at::equal(yolo_v5::sppf_max_pool(at::full({1, 1, 1, 1}, -1.0f), 2, 5), at::zeros({1, 1, 1, 1})));
  // Sizes: H + 2p − k + 1.
  at::Tensor map = at::randn({2, 3, 20, 32});
  // Padding 2 with k = 5 keeps the size: 20 + 4 − 5 + 1 = 20. Without padding each side loses 4.
  EXPECT_EQ(yolo_v5::sppf_max_pool(map, 2, 5).sizes(), (at::IntArrayRef{2, 3, 20, 32}));
  EXPECT_EQ(yolo_v5::sppf_max_pool(map, 0, 5).sizes(), (at::IntArrayRef{2, 3, 16, 28}));
}

}  // namespace
}  // namespace velumi::ml
