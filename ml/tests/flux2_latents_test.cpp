// Latent conversions and the flow-matching schedule of the generative
// inpainting, on the examples of their contracts.

#include <cmath>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/flux2_klein/latents.h"
#include "ml/flux2_klein/scheduler.h"

namespace velumi::ml::flux2_klein {
namespace {

const ComputeDevice kCpu = ComputeDevice::cpu();

// A flat image of one value, three bytes per pixel.
image::DecodedImage rgb(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  return {w, h, image::kRgb8, std::vector<std::uint8_t>(std::size_t{w} * h * 3, value)};
}

// A byte b becomes b / 127.5 − 1, which takes 0 to −1 and 255 to 1. The layout changes from
// interleaved pixels to [1, 3, height, width].
TEST(Flux2Latents, ImageToTensorScalesPlanes) {
  auto black = image_to_tensor(rgb(16, 16, 0), kCpu);
  ASSERT_TRUE(black) << black.error().to_string();
  EXPECT_EQ(black->sizes(), (at::IntArrayRef{1, 3, 16, 16}));
  EXPECT_EQ(black->numel(), 768);
  EXPECT_TRUE(at::all(black->eq(-1.0f)).item<bool>());
  EXPECT_FLOAT_EQ((*image_to_tensor(rgb(1, 1, 255), kCpu))[0][2][0][0].item<float>(), 1.0f);
  // 128 / 127.5 − 1 = 0.00392157: no byte maps exactly to 0, because the middle of the range falls
  // between 127 and 128.
  EXPECT_NEAR((*image_to_tensor(rgb(1, 1, 128), kCpu))[0][0][0][0].item<float>(), 0.00392157f, 1e-6);

  // Planar: a 2 × 1 image with distinct channels lands plane by plane.
  image::DecodedImage two{2, 1, image::kRgb8, {0, 51, 102, 153, 204, 255}};
  at::Tensor t = *image_to_tensor(two, kCpu);
  // The bytes are regrouped by channel: red 0 and 153, green 51 and 204, blue 102 and 255. An
  // interleaved copy would fail the comparison.
  at::Tensor expected = at::tensor({0, 153, 51, 204, 102, 255}, at::kFloat).reshape({1, 3, 1, 2}) / 127.5 - 1;
  EXPECT_TRUE(at::allclose(t, expected));
  // And back.
  auto back = tensor_to_image(t);
  ASSERT_TRUE(back);
  // The round trip is exact, so rounding on the way back must undo the error of the float
  // division.
  EXPECT_EQ(back->pixels, two.pixels);
}

TEST(Flux2Latents, TensorToImageRoundsAndClamps) {
  // Laid out by plane: red (−1, 0), green (1, −3), blue (3, 0.5). The values −3 and 3 lie outside
  // the range and have to be clamped.
  at::Tensor t = at::tensor({-1.0f, 0.0f, 1.0f, -3.0f, 3.0f, 0.5f}, at::kFloat).reshape({1, 3, 1, 2});
  // These values are exact in BF16, so what is tested is that the half-width type is accepted, not
  // its precision.
  auto image = tensor_to_image(t.to(at::kBFloat16));
  ASSERT_TRUE(image) << image.error().to_string();
  EXPECT_EQ(image->width, 2u);
  // pixel 0: (-1, 1, 3→1) ; pixel 1: (0, -3→-1, 0.5)
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0, 255, 255, 128, 0, 191}));
  // A tensor without the batch dimension is accepted as well.
  EXPECT_TRUE(tensor_to_image(t.squeeze(0)));

  auto four = tensor_to_image(at::zeros({1, 4, 2, 2}));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().to_string(), "expected 3 image channels, found 4");
  auto batch = tensor_to_image(at::zeros({2, 3, 2, 2}));
  ASSERT_FALSE(batch);
  // A batch of two has the right channel count, so the error must not blame the channels.
  EXPECT_EQ(batch.error().to_string().find("image channels"), std::string::npos);
}

TEST(Flux2Latents, PackingFollowsTheTokenOrder) {
  // Each element has its own value, so a token taken from a wrong position or batch can't match by
  // chance.
  at::Tensor latent = at::arange(2 * 5 * 3 * 4, at::kFloat).reshape({2, 5, 3, 4});
  at::Tensor tokens = *pack_latents(latent);
  EXPECT_EQ(tokens.sizes(), (at::IntArrayRef{2, 12, 5}));
  // Token n is pixel (n / w, n % w).
  for (std::int64_t n : {0, 5, 11})
    EXPECT_TRUE(at::equal(tokens[1][n], latent[1].select(1, n / 4).select(1, n % 4)));
  // Height and width have to be given, since 12 tokens alone could also be 2 × 6 or 4 × 3.
  EXPECT_TRUE(at::equal(*unpack_latents(tokens, 3, 4), latent));
  // Unlike the image conversion, packing insists on the batch dimension.
  EXPECT_FALSE(pack_latents(at::zeros({5, 3, 4})));

  // 32 × 64 is 2048 tokens; 4096 tokens unpack as 64 × 64 (or 32 × 128).
  struct Case {
    std::int64_t tokens, h, w;
    std::string error;  // empty when the unpacking succeeds
  };
  // The product alone is checked, which is why 4096 tokens unpack as 64 × 64 and as 32 × 128
  // alike, while 63 × 63 = 3969 is refused.
  for (const Case& c : {Case{2048, 32, 64, ""}, Case{4096, 64, 64, ""}, Case{4096, 32, 128, ""},
                        Case{4096, 63, 63, "latent sequence length 4096 does not match packed size 3969"},
                        Case{4096, 32, 64, "latent sequence length 4096 does not match packed size 2048"}}) {
    auto result = unpack_latents(at::zeros({1, c.tokens, 128}), c.h, c.w);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->sizes(), (at::IntArrayRef{1, 128, c.h, c.w}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

TEST(Flux2Latents, PatchifyFoldsTwoByTwoBlocksIntoChannels) {
  at::Tensor latent = at::randn({2, 3, 6, 4});
  at::Tensor folded = *patchify_latents(latent);
  // Channels grow fourfold, 3 to 12, while height and width halve, so the number of elements stays
  // the same.
  ASSERT_EQ(folded.sizes(), (at::IntArrayRef{2, 12, 3, 2}));
  // The offset within a block selects the channel: c = 1, dy = 1, dx = 0 gives channel 1 × 4 + 2 +
  // 0 = 6, read from the odd rows and even columns of input channel 1.
  for (std::int64_t c = 0; c < 3; ++c)
    for (std::int64_t dy = 0; dy < 2; ++dy)
      for (std::int64_t dx = 0; dx < 2; ++dx)
        for (std::int64_t y = 0; y < 3; ++y)
          for (std::int64_t x = 0; x < 2; ++x)
            ASSERT_EQ(folded[1][c * 4 + dy * 2 + dx][y][x].item<float>(),
                      latent[1][c][2 * y + dy][2 * x + dx].item<float>());
  EXPECT_TRUE(at::equal(*unpatchify_latents(folded), latent));

  struct Case {
    at::Tensor input;
    bool patchify;
    std::string message;
  };
  // An odd side can't be split into 2 × 2 blocks, and either side is enough for a refusal. On the
  // way back each output channel needs four input ones, and 130 leaves a remainder of 2.
  for (const Case& c : {Case{at::zeros({1, 32, 81, 64}), true, "latent size must be even, got 81x64"},
                        Case{at::zeros({1, 32, 64, 7}), true, "latent size must be even, got 64x7"},
                        Case{at::zeros({1, 130, 8, 8}), false, "patchified latent channels must be divisible by 4, got 130"}}) {
    auto result = c.patchify ? patchify_latents(c.input) : unpatchify_latents(c.input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.message);
  }
}

TEST(Flux2Latents, PositionIdsAndMask) {
  at::Tensor text = *text_position_ids(2, 5, kCpu);
  ASSERT_EQ(text.sizes(), (at::IntArrayRef{2, 5, 4}));
  // Text tokens count along the last of the four axes and leave the others at 0. The second batch
  // entry carries the same ids as the first.
  EXPECT_TRUE(at::equal(text[1][3], at::tensor({0.0f, 0.0f, 0.0f, 3.0f})));

  at::Tensor image = *image_position_ids(1, 2, 3, 10, kCpu);
  ASSERT_EQ(image.sizes(), (at::IntArrayRef{1, 6, 4}));
  // Token 4 on a grid 3 wide is row 1, column 1. The first axis holds the 10 passed in, which
  // keeps the positions of different images apart even where their rows and columns agree.
  EXPECT_TRUE(at::equal(image[0][4], at::tensor({10.0f, 1.0f, 1.0f, 0.0f})));
  EXPECT_TRUE(at::equal(*image_position_ids(1, 1, 1, 20, kCpu), at::tensor({20.0f, 0.0f, 0.0f, 0.0f}).reshape({1, 1, 4})));

  image::DecodedImage full{8, 8, image::kGrey8, std::vector<std::uint8_t>(64, 255)};
  at::Tensor ones = *mask_to_latent(full, 2, 3, kCpu);
  EXPECT_EQ(ones.sizes(), (at::IntArrayRef{1, 6, 1}));
  EXPECT_TRUE(at::all(ones.eq(1.0f)).item<bool>());
  // Left half painted: the resized edge takes values strictly between 0 and 1.
  image::DecodedImage edge{16, 4, image::kGrey8, std::vector<std::uint8_t>(64, 0)};
  for (std::size_t y = 0; y < 4; ++y)
    for (std::size_t x = 0; x < 8; ++x) edge.pixels[y * 16 + x] = 255;
  // Sixteen columns shrink to five cells of 3.2 columns each. The middle one spans 6.4 to 9.6 and
  // so straddles the edge at column 8, while the outer ones lie clear of it.
  at::Tensor soft = *mask_to_latent(edge, 1, 5, kCpu);
  EXPECT_FLOAT_EQ(soft[0][0][0].item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(soft[0][4][0].item<float>(), 0.0f);
  EXPECT_GT(soft[0][2][0].item<float>(), 0.0f);
  EXPECT_LT(soft[0][2][0].item<float>(), 1.0f);
}

TEST(Flux2Schedule, LevelsMatchTheShiftedTable) {
  struct Case {
    std::size_t steps, tokens;
    double mu;
    std::vector<double> sigmas;  // leading levels
  };
  // The levels fit e^mu / (e^mu + 1/t − 1) for evenly spaced t. With mu = 2.291180, e^mu is about
  // 9.887, and t = 0.75 gives 9.887 / 10.220 = 0.967384. The pair 4300 and 4301 pins the token
  // count after which mu drops from 2.308478 to 1.184697.
  const std::vector<Case> cases{
      {4, 4096, 2.291180, {1.0, 0.967384, 0.908144, 0.767200, 0.0}},
      {4, 1024, 2.030690, {1.0, 0.958085, 0.883982, 0.717497, 0.0}},
      {4, 4300, 2.308478, {1.0}},
      {4, 4301, 1.184697, {1.0, 0.907485, 0.765791, 0.521508, 0.0}},
      {50, 4096, 2.023351, {1.0, 0.997309, 0.994521}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.steps << " steps, " << c.tokens << " tokens");
    EXPECT_NEAR(empirical_mu(c.steps, c.tokens), c.mu, 1e-6);
    Flux2Schedule s = flux2_schedule(c.steps, c.tokens);
    // There is one level more than there are steps, because a step goes from one level to the next
    // and the last ends at 0.
    ASSERT_EQ(s.sigmas.size(), c.steps + 1);
    ASSERT_EQ(s.timesteps.size(), c.steps);
    EXPECT_EQ(s.sigmas.back(), 0.0);
    for (std::size_t i = 0; i < c.sigmas.size(); ++i) EXPECT_NEAR(s.sigmas[i], c.sigmas[i], 1e-6) << i;
    for (std::size_t i = 0; i < c.steps; ++i) EXPECT_DOUBLE_EQ(s.timesteps[i], 1000.0 * s.sigmas[i]);
    // The levels must fall strictly, or a step would have no length and leave the latent where it
    // was.
    for (std::size_t i = 0; i + 1 < s.sigmas.size(); ++i) EXPECT_GT(s.sigmas[i], s.sigmas[i + 1]);
  }
  // Zero steps are treated as one, so the schedule has at least the step from 1 to 0.
  for (std::size_t steps : {0u, 1u}) {
    Flux2Schedule s = flux2_schedule(steps, 4096);
    EXPECT_EQ(s.sigmas, (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(s.timesteps, (std::vector<double>{1000.0}));
  }
}

TEST(Flux2Schedule, StepsAndMixing) {
  at::Tensor clean = at::randn({1, 6, 4});
  at::Tensor noise = at::randn({1, 6, 4});
  Flux2Schedule s = flux2_schedule(4, 4096);
  EXPECT_TRUE(at::allclose(*s.noise_latents(clean, 0.0, noise), clean));
  EXPECT_TRUE(at::allclose(*s.noise_latents(clean, 1000.0, noise), noise));
  // The timestep over 1000 is the share of noise: 500 gives half of each, 0 the clean latent and
  // 1000 pure noise.
  EXPECT_TRUE(at::allclose(*s.noise_latents(clean, 500.0, noise), (clean + noise) / 2, 1e-6, 1e-6));

  // With a constant velocity the n steps move the latent by −1 × v in all.
  at::Tensor v = at::randn({1, 6, 4});
  // Shares its storage with `noise`, which is still needed for the comparison below, so a step has
  // to return a new tensor and not write into its input.
  at::Tensor x = noise;
  for (int k = 0; k < 4; ++k) {
    // A step adds (next level − current level) × v; the first adds about −0.0326 × v. The
    // differences sum to 0 − 1, whatever the levels in between.
    auto next = s.step(v, x);
    ASSERT_TRUE(next);
    x = *next;
  }
  // The schedule counts its own steps, so a second run needs a new schedule.
  EXPECT_EQ(s.step_index, 4u);
  EXPECT_TRUE(at::allclose(x, noise - v, 1e-5, 1e-5));
  Flux2Schedule one = flux2_schedule(1, 16);
  EXPECT_TRUE(at::allclose(*one.step(v, noise), noise - v));
  // A mismatched shape is the engine's error, and the index stays.
  Flux2Schedule again = flux2_schedule(4, 4096);
  EXPECT_FALSE(again.step(at::zeros({3}), at::zeros({4})));
  // With the index unmoved, the failed step hasn't used up a level of the schedule.
  EXPECT_EQ(again.step_index, 0u);
}

}  // namespace
}  // namespace velumi::ml::flux2_klein
