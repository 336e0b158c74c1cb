// LaMa over pages: the crop windows planned around text blocks, and a tiny
// generator run through the strategy (tiny crops, pages with alpha, masks
// below the threshold, mismatched sizes).

#include <gtest/gtest.h>

#include "ml/common/testing/recording_weights.h"
#include "ml/lama/lama_inference.h"
#include "ml/lama/lama_model.h"

namespace velumi::ml::lama {
namespace {

using inpainting::CropWindow;

TextBlock block_at(float x, float y, float w, float h) {
  TextBlock block;
  block.x = x, block.y = y, block.width = w, block.height = h;
  return block;
}

bool same(const CropWindow& a, const CropWindow& b) {
  return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

std::string show(const std::vector<CropWindow>& windows) {
  std::string out;
  for (const CropWindow& w : windows) out += fmt::format("({},{},{},{})", w.x0, w.y0, w.x1, w.y1);
  return out;
}

TEST(LamaPlanning, WindowsAroundBlocks) {
  struct Case {
    std::vector<TextBlock> blocks;
    std::uint32_t width, height;
    std::vector<CropWindow> expected;
  };
  const std::vector<Case> cases = {
      {{block_at(200, 300, 100, 40)}, 1000, 1000, {{191, 291, 309, 349}}},
      {{block_at(0, 300, 100, 40)}, 1000, 1000, {{0, 291, 100, 349}}},
      {{block_at(10.5f, 20.2f, 30.1f, 10.9f)}, 1000, 1000, {{7, 17, 44, 35}}},
      // Windows that only share an edge merge (margins limited by the border).
      {{block_at(0, 0, 100, 20), block_at(100, 0, 50, 20)}, 150, 1000, {{0, 0, 150, 20}}},
      // Merged windows are sorted; a merged window absorbs later ones.
      {{block_at(500, 500, 10, 10), block_at(100, 100, 20, 20), block_at(126, 100, 20, 20)},
       1000,
       1000,
       {{97, 97, 149, 123}, {497, 497, 513, 513}}},
      // Outside the page, empty or not a number: no window.
      {{block_at(1200, 10, 50, 50), block_at(10, 10, 0, 30), block_at(NAN, 10, 20, 20)}, 1000, 1000, {}},
      // Tiny blocks grow to 16 pixels a side within the page, even at a border.
      {{block_at(0, 0, 5, 5)}, 1000, 1000, {{0, 0, 16, 16}}},
      {{block_at(995, 40, 5, 5)}, 1000, 1000, {{984, 35, 1000, 51}}},
      {{block_at(2, 2, 3, 3)}, 10, 12, {{0, 0, 10, 12}}},
  };
  for (const Case& c : cases) {
    const auto plan = plan_text_crop_windows(c.blocks, c.width, c.height);
    EXPECT_TRUE(plan.size() == c.expected.size() &&
                std::equal(plan.begin(), plan.end(), c.expected.begin(), same))
        << show(plan) << " expected " << show(c.expected);
  }
}

class TinyLama : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto weights = std::make_shared<ml::testing::RecordingWeights>(17);
    model_ = new LamaModel(
        LamaModel::load(WeightStore(weights, DType::f32, ComputeDevice::cpu()), {.base_channels = 4, .block_count = 1})
            .value());
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static inline LamaModel* model_ = nullptr;
};

image::DecodedImage page_of(std::uint32_t w, std::uint32_t h, image::PixelFormat format) {
  image::DecodedImage img{.width = w, .height = h, .format = format};
  img.pixels.resize(std::size_t(w) * h * format.bytes_per_pixel());
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>((i * 29 + i / 5) % 253);
  return img;
}

image::DecodedImage mask_of(std::uint32_t w, std::uint32_t h, CropWindow box, std::uint8_t value = 255) {
  image::DecodedImage mask{.width = w, .height = h, .format = image::kGrey8};
  mask.pixels.assign(std::size_t(w) * h, 0);
  for (std::uint32_t y = box.y0; y < box.y1; ++y)
    for (std::uint32_t x = box.x0; x < box.x1; ++x) mask.pixels[std::size_t(y) * w + x] = value;
  return mask;
}

// Masked pixels that changed; fails on any unmasked pixel that changed.
std::size_t changed_pixels(const image::DecodedImage& out, const image::DecodedImage& page,
                           const image::DecodedImage& mask) {
  std::size_t changed = 0;
  for (std::size_t p = 0; p < mask.pixels.size(); ++p) {
    bool differs = false;
    for (int c = 0; c < 3; ++c) differs |= out.pixels[p * 3 + c] != page.pixels[p * 3 + c];
    if (mask.pixels[p] < 128) {
      EXPECT_FALSE(differs) << "pixel " << p;
    }
    changed += differs ? 1 : 0;
  }
  return changed;
}

TEST_F(TinyLama, TinyBlockOnALargePageInpaints) {
  // 900 wide: windows are cut. A 5 × 5 block at the left border plans a
  // 16-pixel window; every mask pixel is redrawn, nothing else.
  const image::DecodedImage page = page_of(900, 60, image::kRgb8);
  const image::DecodedImage mask = mask_of(900, 60, {0, 20, 5, 25});
  const image::DecodedImage labels = mask_of(900, 60, {});
  const TextBlock blocks[] = {block_at(0, 20, 5, 5)};
  auto out = inference_with_blocks(*model_, page, mask, labels, blocks);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->format, image::kRgb8);
  EXPECT_GT(changed_pixels(*out, page, mask), 20u);
}

TEST_F(TinyLama, SmallCropsAreMirroredOut) {
  const image::DecodedImage crop = page_of(8, 8, image::kRgb8);
  const image::DecodedImage mask = mask_of(8, 8, {2, 2, 6, 6});
  auto out = inference_model(*model_, crop, mask, nullptr);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->width, 8u);
  EXPECT_EQ(out->height, 8u);
  EXPECT_GT(changed_pixels(*out, crop, mask), 0u);
}

TEST_F(TinyLama, PageFormsAndChecks) {
  const image::DecodedImage labels = mask_of(64, 48, {});
  // Nothing at 128 or above: the page itself, as RGB, with no run.
  const image::DecodedImage grey16 = page_of(64, 48, {image::ColorLayout::grey, image::ChannelType::u16});
  auto faint = inference(*model_, grey16, mask_of(64, 48, {0, 0, 64, 48}, 127), labels);
  ASSERT_TRUE(faint) << faint.error().to_string();
  EXPECT_EQ(*faint, inpainting::rgb8_image(grey16));
  // An RGBA page comes back RGBA with its alpha (mostly transparent here, so
  // the masked pixels take the surroundings' alpha, which is the same).
  image::DecodedImage rgba = page_of(64, 48, image::kRgba8);
  for (std::size_t p = 0; p < 64u * 48u; ++p) rgba.pixels[p * 4 + 3] = 40;
  auto alpha = inference(*model_, rgba, mask_of(64, 48, {10, 10, 30, 20}), labels);
  ASSERT_TRUE(alpha) << alpha.error().to_string();
  ASSERT_EQ(alpha->format, image::kRgba8);
  for (std::size_t p = 0; p < 64u * 48u; ++p) EXPECT_EQ(alpha->pixels[p * 4 + 3], rgba.pixels[p * 4 + 3]);

  auto mismatch = inference(*model_, page_of(800, 600, image::kRgb8), mask_of(800, 600, {}), mask_of(400, 600, {}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(),
            "image/mask/bubble dimensions dismatch: image is (800, 600), mask is (800, 600), bubble is (400, 600)");
}

}  // namespace
}  // namespace velumi::ml::lama
