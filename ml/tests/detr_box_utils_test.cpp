// inverse_sigmoid, the mask projection and boxes from masks.

#include <cmath>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/detr/box_utils.h"

namespace velumi::ml {
namespace {

// Checks three tensor helpers separately, each against values worked out by hand or a direct
// formula. inverse_sigmoid limits its input before taking the logarithm, project_masks combines
// query vectors with a feature map, and boxes_from_masks turns mask logits into normalised
// centre-and-size boxes. BF16 inputs are tried on the first and last: one returns BF16, the other
// F32.
TEST(InverseSigmoid, SingleClampComputedInF32) {
  const float low = std::log(1e-5f / (1.0f - 1e-5f));
  struct Row {
    float x;
    float expected;
  };
  // Inputs under 1e-5 or over 0.99999 are moved to those bounds. In F32, 1 − 0.99999 comes out
  // near 1.00136e-5, so the upper value is about 11.512, not 11.513.
  const Row rows[] = {{0.5f, 0.0f},   {1e-5f, low},   {0.0f, low},    {-3.0f, low},
                      {1.0f, 11.512f}, {0.99999f, 11.512f}, {2.0f, 11.512f}};
  for (const Row& row : rows) {
    const float y = inverse_sigmoid(at::tensor({row.x})).item<float>();
    EXPECT_NEAR(y, row.expected, 1e-3) << row.x;
  }
  EXPECT_NEAR(low, -11.513, 1e-3);
  // Not the exact negative of the low bound: 1 − 0.99999 is not exact in F32.
  EXPECT_NE(inverse_sigmoid(at::tensor({1.0f})).item<float>(), -low);
  // The range 0.01 to 0.99 stays clear of the clamp, where the round trip through sigmoid would
  // not restore the input.
  at::Tensor x = at::rand({4, 6});
  EXPECT_TRUE(at::allclose(at::sigmoid(inverse_sigmoid(x.clamp(0.01, 0.99))), x.clamp(0.01, 0.99), 1e-5, 1e-6));
  at::Tensor half = inverse_sigmoid(x.to(at::kBFloat16));
  EXPECT_EQ(half.scalar_type(), at::kBFloat16);
}

TEST(ProjectMasks, BatchedProductAndMismatch) {
  at::Tensor queries = at::randn({2, 300, 32});
  auto masks = project_masks(queries, at::randn({2, 32, 20, 30}));
  ASSERT_TRUE(masks) << masks.error().to_string();
  EXPECT_EQ(masks->sizes(), (at::IntArrayRef{2, 300, 20, 30}));
  at::Tensor features = at::randn({2, 32, 4, 5});
  // Each mask pixel is the dot product of one query with the feature channels at that pixel.
  at::Tensor expected = at::einsum("bqc,bchw->bqhw", {queries, features});
  EXPECT_TRUE(at::allclose(*project_masks(queries, features), expected, 1e-4, 1e-4));

  // A batch of 1 is refused, not broadcast over the two images.
  auto mismatch = project_masks(queries, at::randn({1, 32, 200, 200}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "mask projection mismatch: query (2, 300, 32) vs feat (1, 32, 200, 200)");
  auto channels = project_masks(queries, at::randn({2, 16, 2, 2}));
  ASSERT_FALSE(channels);
  EXPECT_EQ(channels.error().to_string(), "mask projection mismatch: query (2, 300, 32) vs feat (2, 16, 2, 2)");
  EXPECT_FALSE(project_masks(queries[0], features));
}

TEST(BoxesFromMasks, EnclosesEveryForegroundPixel) {
  constexpr std::int64_t H = 6, W = 8;
  struct Row {
    std::vector<std::pair<std::int64_t, std::int64_t>> pixels;  // (x, y), logit 1
    std::array<float, 4> box;
  };
  // A pixel covers its whole cell, so x = 3 spans 3 to 4 with centre 3.5. The pair (1, 1) and (6,
  // 4) spans 1 to 7 and 1 to 5: centre (4, 3), size 6 × 4, divided by W and H.
  const Row rows[] = {
      {{{3, 2}}, {3.5f / W, 2.5f / H, 1.0f / W, 1.0f / H}},
      {{{0, 0}}, {0.5f / W, 0.5f / H, 1.0f / W, 1.0f / H}},
      {{{7, 5}}, {7.5f / W, 5.5f / H, 1.0f / W, 1.0f / H}},
      {{{1, 1}, {6, 4}}, {4.0f / W, 3.0f / H, 6.0f / W, 4.0f / H}},  // two blobs: one spanning box
      {{}, {0, 0, 0, 0}},
  };
  at::Tensor logits = at::full({1, std::size(rows) + 1, H, W}, -0.5f);
  for (std::size_t q = 0; q < std::size(rows); ++q)
    for (auto [x, y] : rows[q].pixels) logits[0][static_cast<std::int64_t>(q)][y][x] = 1.0f;
  logits[0][std::size(rows)].fill_(2.0f);  // all foreground
  // Query 4 is the row without pixels, so its expected box of zeros holds only if a logit of 0 is
  // not foreground.
  logits[0][4][0][0] = 0.0f;               // exactly 0 is background
  at::Tensor boxes = boxes_from_masks(logits.to(at::kBFloat16));
  EXPECT_EQ(boxes.scalar_type(), at::kFloat);
  ASSERT_EQ(boxes.sizes(), (at::IntArrayRef{1, static_cast<std::int64_t>(std::size(rows)) + 1, 4}));
  for (std::size_t q = 0; q < std::size(rows); ++q)
    for (std::int64_t i = 0; i < 4; ++i)
      EXPECT_FLOAT_EQ(boxes[0][static_cast<std::int64_t>(q)][i].item<float>(), rows[q].box[static_cast<std::size_t>(i)])
          << q << ":" << i;
  EXPECT_TRUE(at::allclose(boxes[0][std::size(rows)], at::tensor({0.5f, 0.5f, 1.0f, 1.0f})));
}

}  // namespace
}  // namespace velumi::ml
