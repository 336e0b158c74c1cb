// The AOT inpainting generator: its config checks, weight names and load
// failures, the folded weight standardisation, mirror padding and the sizes
// that run, a small generator against PyTorch on the same synthetic file and
// in BF16 against F32; then the page inference around it.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>

#include "base/tests/missing_environment.h"
#include "ml/aot_inpainting/aot_inference.h"
#include "ml/aot_inpainting/aot_model.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/tests/support/edited_weights.h"
#include "ml/tests/support/torch_reference.h"

namespace velumi::ml::aot_inpainting {
namespace {

using ml::testing::RecordingWeights;
using ml::testing::WeightRequest;

// Two base channels give widths of 2, 4 and 8, small enough for quick runs. The four input
// channels are the three of the image and one of the mask. Rates and block count are parameters
// because they decide the names and the number of body tensors.
AotInpaintingConfig small_config(std::vector<std::uint64_t> rates = {2, 4, 8, 16}, std::uint64_t blocks = 2) {
  return {.model_type = "manga-image-translator-aot",
          .input_channels = 4,
          .output_channels = 3,
          .base_channels = 2,
          .num_blocks = blocks,
          .dilation_rates = std::move(rates),
          .pad_multiple = 8,
          .default_max_side = 1024};
}

// Checks run in a fixed order and the first failure is reported. Cases that break two fields pin
// this: 3 input channels with no blocks must complain about the channels.
TEST(AotConfig, ValidationInOrder) {
  struct Case {
    void (*edit)(AotInpaintingConfig&);
    const char* message;
  };
  const Case cases[] = {
      {[](AotInpaintingConfig& c) { c.model_type += " "; },
       "unsupported AOT inpainting model type manga-image-translator-aot "},
      {[](AotInpaintingConfig& c) { c.input_channels = 3, c.num_blocks = 0; }, "expected input_channels=4, found 3"},
      {[](AotInpaintingConfig& c) { c.output_channels = 4; }, "expected output_channels=3, found 4"},
      {[](AotInpaintingConfig& c) { c.base_channels = 0; }, "base_channels must be positive"},
      {[](AotInpaintingConfig& c) { c.num_blocks = 0; }, "num_blocks must be positive"},
      {[](AotInpaintingConfig& c) { c.dilation_rates.clear(); }, "dilation_rates must not be empty"},
      {[](AotInpaintingConfig& c) { c.pad_multiple = 0, c.default_max_side = 0; }, "pad_multiple must be positive"},
      {[](AotInpaintingConfig& c) { c.default_max_side = 0; }, "default_max_side must be positive"},
      {[](AotInpaintingConfig& c) { c.default_max_side = 16384; }, "default_max_side must be at most 4096"},
  };
  EXPECT_TRUE(small_config().validate());
  EXPECT_TRUE(small_config({0, 5}).validate());  // rates are not looked at
  for (const Case& c : cases) {
    // Each case starts from a fresh valid config, so one edit cannot hide or cause the failure of
    // the next.
    AotInpaintingConfig config = small_config();
    c.edit(config);
    auto checked = config.validate();
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().to_string(), c.message);
  }
}

TEST(AotLoading, NamesShapesAndFailures) {
  // The pointer is kept beside the store so that the requests can be read after the load.
  auto recording = std::make_shared<RecordingWeights>();
  ASSERT_TRUE(AotInpaintingModel::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), small_config()));
  // This is a copy, so clearing the recorder further down does not touch it.
  const auto requests = recording->requests();
  // Blocks first, then head and tail; weight, gain, bias per convolution.
  EXPECT_EQ(requests.front(), (WeightRequest{"body_conv.0.block00.1.weight", Shape{2, 8, 3, 3}}));
  const std::vector<WeightRequest> expected_tail = {
      {"tail.8.conv.weight", Shape{3, 2, 3, 3}},      {"tail.8.conv.gain", Shape{3, 1, 1, 1}},
      {"tail.8.conv.bias", Shape{3}},                 {"tail.8.conv_gate.weight", Shape{3, 2, 3, 3}},
      {"tail.8.conv_gate.gain", Shape{3, 1, 1, 1}},  {"tail.8.conv_gate.bias", Shape{3}}};
  EXPECT_TRUE(std::equal(expected_tail.begin(), expected_tail.end(), requests.end() - 6));
  auto shape_of = [&](const std::string& name) -> std::optional<Shape> {
    auto it = std::ranges::find_if(requests, [&](const WeightRequest& r) { return r.name == name; });
    return it == requests.end() ? std::nullopt : it->shape;
  };
  EXPECT_EQ(shape_of("body_conv.1.block03.1.bias"), (Shape{2}));
  EXPECT_EQ(shape_of("body_conv.1.fuse.1.weight"), (Shape{8, 8, 3, 3}));
  EXPECT_EQ(shape_of("body_conv.0.gate.1.bias"), (Shape{8}));
  EXPECT_EQ(shape_of("head.4.conv_gate.weight"), (Shape{8, 4, 4, 4}));
  // Layers 4 and 6 of the tail are transposed convolutions, whose weights put the input channels
  // first: {8, 4, 4, 4} goes from 8 to 4. The gain follows the first dimension and has 8 entries,
  // while the bias follows the outputs and has 4. The same weight shape in head.4 belongs to a
  // plain convolution from 4 to 8.
  EXPECT_EQ(shape_of("tail.4.conv.weight"), (Shape{8, 4, 4, 4}));
  EXPECT_EQ(shape_of("tail.4.conv.gain"), (Shape{8, 1, 1, 1}));
  EXPECT_EQ(shape_of("tail.4.conv.bias"), (Shape{4}));
  EXPECT_EQ(shape_of("tail.6.conv_gate.weight"), (Shape{4, 2, 4, 4}));
  // Eleven rates: the eleventh branch is block10.
  recording->clear();
  ASSERT_TRUE(AotInpaintingModel::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()),
                                       small_config(std::vector<std::uint64_t>(11, 1), 1)));
  // A branch asks for a weight and a bias, so ten branches take requests 0 to 19 and the eleventh
  // starts at 20. Its number is padded to two digits, not prefixed with a fixed zero.
  EXPECT_EQ(recording->requests()[20], (WeightRequest{"body_conv.0.block10.1.weight", Shape{2, 8, 3, 3}}));

  auto missing = std::make_shared<ml::testing::EditedWeights>("tail.8.conv_gate.gain");
  auto failed = AotInpaintingModel::load(WeightStore(missing, DType::f32, ComputeDevice::cpu()), small_config());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), missing_tensor_error("tail.8.conv_gate.gain").to_string());
  // {3} holds as many numbers as the expected {3, 1, 1, 1} but is still refused: the shape has to
  // match, not just the element count.
  auto reshaped = std::make_shared<ml::testing::EditedWeights>("", "tail.8.conv.gain", Shape{3});
  EXPECT_FALSE(AotInpaintingModel::load(WeightStore(reshaped, DType::f32, ComputeDevice::cpu()), small_config()));
}

// Each row of the first dimension is centred on its mean and scaled by gain / √(variance · F),
// where F is the number of weights in the row.
TEST(AotNetwork, StandardisedKernelsClosedForm) {
  // A constant row (zero variance) becomes zeros whatever its gain.
  const at::Tensor constant = at::full({2, 1, 2, 2}, 3.0f);
  EXPECT_TRUE(at::equal(standardize_kernel(constant, at::full({2, 1, 1, 1}, 5.0f)), at::zeros({2, 1, 2, 2})));
  EXPECT_TRUE(at::equal(standardize_kernel(at::zeros({1, 1, 2, 2}), at::ones({1, 1, 1, 1})), at::zeros({1, 1, 2, 2})));
  // 1 2 3 4: mean 2.5, unbiased variance 5/3, F = 4 → scale gain / √(20/3).
  const at::Tensor row = at::arange(1, 5, at::kFloat).view({1, 1, 2, 2});
  const at::Tensor got = standardize_kernel(row, at::full({1, 1, 1, 1}, 2.0f));
  // The scale comes to about 0.7746, so the first weight becomes (1 − 2.5) · 0.7746 ≈ −1.162 and
  // the last its opposite.
  const double s = 2.0 / std::sqrt(20.0 / 3.0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got.view({-1})[i].item<double>(), (i + 1 - 2.5) * s, 1e-6);
  // The BF16 kernel is computed in F32 and stored back in BF16.
  EXPECT_EQ(standardize_kernel(row.to(at::kBFloat16), at::ones({1, 1, 1, 1})).scalar_type(), at::kBFloat16);
}

TEST(AotNetwork, MirrorPadding) {
  const at::Tensor x = at::tensor({1.0f, 2.0f, 3.0f, 4.0f}).view({1, 1, 2, 2});  // (p q) (r s)
  // Mirroring does not repeat the edge pixel: the row 1 2 padded by 1 becomes 2 1 2 1, and rows
  // are mirrored in the same way.
  auto padded = aot_reflect_pad(x, 1);
  ASSERT_TRUE(padded);
  const at::Tensor expected =
      at::tensor({4.0f, 3.0f, 4.0f, 3.0f, 2.0f, 1.0f, 2.0f, 1.0f, 4.0f, 3.0f, 4.0f, 3.0f, 2.0f, 1.0f, 2.0f, 1.0f})
          .view({1, 1, 4, 4});
  EXPECT_TRUE(at::equal(*padded, expected)) << *padded;
  // A side must be larger than the padding, because the edge pixel itself is not reused: padding
  // by 2 needs at least three pixels.
  auto small = aot_reflect_pad(x, 2);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().to_string(), "input too small for reflection padding of 2: got 2x2");
}

// Shares one synthetic weight file between the tests of the suite. The file is written once in the
// suite's setup, and each test loads its own model from it with the type and config it needs.
class AotWeights : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto recording = std::make_shared<RecordingWeights>();
    // A first load against the recorder yields the names and shapes, from which the real file is
    // then written. The file thus follows the network's tree without a second list to maintain.
    ASSERT_TRUE(AotInpaintingModel::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), small_config()));
    cache_ = new ml::testing::TempHfCache(ml::testing::TempHfCache::create().value());
    path_ = cache_->add_synthetic_safetensors(kRepository, kWeightsFile, recording->requested_shapes(), {.seed = 21})
                .value();
  }
  static void TearDownTestSuite() {
    // The cache is a plain pointer owned by the suite: created in the setup and deleted here,
    // after the last test.
    delete cache_;
    cache_ = nullptr;
  }
  // A config passed here must ask for the same tensors as small_config, since the file was made
  // for that one. The padding multiple can be changed freely; widths, blocks and the number of
  // rates cannot.
  static AotInpaintingModel model(DType dtype = DType::f32, AotInpaintingConfig config = small_config()) {
    auto store = WeightStore::open_safetensors(path_, dtype, ComputeDevice::cpu());
    EXPECT_TRUE(store);
    auto loaded = AotInpaintingModel::load(*store, config);
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return std::move(*loaded);
  }
  static inline ml::testing::TempHfCache* cache_ = nullptr;
  static inline std::filesystem::path path_;
};

TEST_F(AotWeights, SizesThatRunAndFail) {
  const AotInpaintingModel net = model();
  auto run = [&](std::int64_t h, std::int64_t w) {
    return net.forward(at::rand({1, 3, h, w}) * 2 - 1, at::ones({1, 1, h, w}));
  };
  auto odd = run(132, 131);
  ASSERT_TRUE(odd) << odd.error().to_string();
  // Two halvings round down and two doublings do not restore the loss: 131 becomes 65, then 32,
  // then 64 and 128. The height 132 goes through 66 and 33 and comes back whole.
  EXPECT_EQ(odd->sizes(), (at::IntArrayRef{1, 3, 132, 128}));
  // The body works at a quarter of the size and its largest rate, 16, pads by 16. 64 / 4 = 16 is
  // just too small, while 68 / 4 = 17 is the smallest side that passes.
  auto square = run(64, 64);
  ASSERT_FALSE(square);
  EXPECT_EQ(square.error().to_string(), "input too small for reflection padding of 16: got 16x16");
  auto wide = run(64, 80);
  ASSERT_FALSE(wide);
  // The sizes in the message are width first: 80 / 4 = 20 by 64 / 4 = 16.
  EXPECT_EQ(wide.error().to_string(), "input too small for reflection padding of 16: got 20x16");
  EXPECT_TRUE(run(68, 68));
  // Empty and full masks both run, and the output stays within −1 … 1.
  for (float fill : {0.0f, 1.0f}) {
    auto out = net.forward(at::rand({1, 3, 72, 72}) * 2 - 1, at::full({1, 1, 72, 72}, fill));
    ASSERT_TRUE(out);
    EXPECT_LE(out->abs().max().item<float>(), 1.0f);
  }
}

TEST_F(AotWeights, MatchesPyTorchAndBf16FollowsF32) {
  const AotInpaintingModel net = model();
  at::manual_seed(3);
  const at::Tensor mask = (at::rand({1, 1, 132, 131}) > 0.5).to(at::kFloat);
  // Masked pixels are set to 0, the middle of the −1 … 1 range, so the network sees nothing of
  // what it has to fill.
  const at::Tensor image = (at::rand({1, 3, 132, 131}) * 2 - 1) * (1 - mask);
  auto output = net.forward(image, mask);
  ASSERT_TRUE(output) << output.error().to_string();

  const AotInpaintingModel half = model(DType::bf16);
  EXPECT_EQ(half.dtype(), DType::bf16);
  auto bf16 = half.forward(image.to(at::kBFloat16), mask.to(at::kBFloat16));
  ASSERT_TRUE(bf16) << bf16.error().to_string();
  EXPECT_EQ(bf16->scalar_type(), at::kBFloat16);
  // The bounds are wide because BF16 keeps only 8 significant bits and the rounding adds up over
  // the layers. A mean difference of 0.02 on the −1 … 1 scale is about 2.5 of 255 grey levels.
  EXPECT_LE(ml::testing::relative_difference(*output, *bf16), 0.1);
  EXPECT_LE((*output - bf16->to(at::kFloat)).abs().mean().item<double>(), 0.02);

  if (!ml::testing::python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << ml::testing::kNoPythonTorch;
  const auto input_path = cache_->cache_dir() / "aot_input.safetensors";
  ASSERT_TRUE(ml::testing::write_safetensors(
      input_path, {ml::testing::tensor_bytes("image", image), ml::testing::tensor_bytes("mask", mask)}));
  // The numbers repeat small_config's base channels, block count and rates for the script, so a
  // change there has to be made here too.
  auto reference = ml::testing::run_reference("aot_ref.py", {path_.string(), "2", "2", "2,4,8,16", input_path.string()},
                                              cache_->cache_dir() / "aot_reference.safetensors");
  ASSERT_TRUE(reference);
  ml::testing::expect_close(*reference, "output", *output);
}

image::DecodedImage patterned(std::uint32_t w, std::uint32_t h, image::PixelFormat format) {
  image::DecodedImage img{.width = w, .height = h, .format = format};
  img.pixels.resize(std::size_t(w) * h * format.bytes_per_pixel());
  // The pattern is fixed, so runs are repeatable, and it fills bytes rather than samples, which
  // lets it serve 16-bit formats as well. Byte 7 is (371 + 1) mod 251 = 121.
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>((i * 53 + i / 7) % 251);
  return img;
}

// The box excludes x1 and y1, so an all-zero box paints nothing and gives an empty mask.
image::DecodedImage box_mask(std::uint32_t w, std::uint32_t h, inpainting::CropWindow box, std::uint8_t value = 255) {
  image::DecodedImage mask{.width = w, .height = h, .format = image::kGrey8};
  mask.pixels.assign(std::size_t(w) * h, 0);
  for (std::uint32_t y = box.y0; y < box.y1; ++y)
    for (std::uint32_t x = box.x0; x < box.x1; ++x) mask.pixels[std::size_t(y) * w + x] = value;
  return mask;
}

TEST_F(AotWeights, PageInference) {
  const AotInpaintingModel net = model();
  const image::DecodedImage page = patterned(90, 75, image::kRgb8);
  const image::DecodedImage no_balloons = box_mask(90, 75, {0, 0, 0, 0});
  // Mask values of 127 are unmasked: the page comes back as it is.
  auto untouched = inference(net, page, box_mask(90, 75, {10, 10, 40, 40}, 127), no_balloons);
  ASSERT_TRUE(untouched) << untouched.error().to_string();
  EXPECT_EQ(*untouched, page);

  // Only the masked pixels change, also on a page whose sides are not
  // multiples of 4 run with a padding multiple of 6.
  for (std::uint64_t multiple : {8u, 6u}) {
    SCOPED_TRACE(multiple);
    AotInpaintingConfig config = small_config();
    // Padded to multiples of 6, the page is 90 × 78, from which the network returns only 88 × 76
    // because of its two halvings. The result must still have the page's full size. With 8 it is
    // 96 × 80 and nothing is lost.
    config.pad_multiple = multiple;
    const AotInpaintingModel padded = model(DType::f32, config);
    // 128 counts as masked where 127 did not, so the two calls together fix the threshold between
    // them.
    const image::DecodedImage mask = box_mask(90, 75, {20, 30, 60, 50}, 128);
    auto out = inference(padded, page, mask, no_balloons);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->format, image::kRgb8);
    std::size_t changed = 0;
    for (std::size_t p = 0; p < mask.pixels.size(); ++p)
      for (int c = 0; c < 3; ++c) {
        // The index assumes three bytes per pixel, which is why the format is asserted before the
        // loop.
        const bool same = out->pixels[p * 3 + c] == page.pixels[p * 3 + c];
        if (mask.pixels[p] == 0) {
          EXPECT_TRUE(same) << p;
        }
        changed += same ? 0 : 1;
      }
    // Without this an inference that returned the page untouched would pass the loop.
    EXPECT_GT(changed, 0u);
  }

  // Alpha pages give RGBA; 16-bit grey gives RGB.
  auto rgba = inference(net, patterned(80, 72, image::kRgba8), box_mask(80, 72, {5, 5, 20, 20}), box_mask(80, 72, {}));
  ASSERT_TRUE(rgba) << rgba.error().to_string();
  EXPECT_EQ(rgba->format, image::kRgba8);
  auto grey = inference(net, patterned(80, 72, {image::ColorLayout::grey, image::ChannelType::u16}),
                        box_mask(80, 72, {5, 5, 20, 20}), box_mask(80, 72, {}));
  ASSERT_TRUE(grey) << grey.error().to_string();
  EXPECT_EQ(grey->format, image::kRgb8);

  // The mask has the page's proportions at half its size and is refused all the same; masks are
  // not scaled to fit.
  auto mismatch = inference(net, patterned(800, 1200, image::kRgb8), box_mask(400, 600, {}), box_mask(800, 1200, {}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(),
            "image/mask/bubble dimensions dismatch: image is (800, 1200), mask is (400, 600), bubble is (800, 1200)");
}

TEST(AotOutput, ImageFromTensor) {
  // Two pixels in one row, with the values grouped by channel: the first pixel is (−1, 0.999, −2)
  // and the second (0, 1.5, 0.5). Values outside −1 … 1 are clamped, and v maps to (v + 1) ·
  // 127.5, so 0 gives 127.5 and is stored as 127, while 0.5 gives 191.25 and is stored as 191.
  const at::Tensor t = at::tensor({-1.0f, 0.0f, 0.999f, 1.5f, -2.0f, 0.5f}).view({1, 3, 1, 2});
  auto img = output_to_image(t);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 1u);
  // Channel-major in, interleaved out; 254.87 truncates to 254.
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{0, 254, 0, 127, 255, 191}));
  auto four = output_to_image(at::zeros({1, 4, 2, 2}));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().to_string(), "expected 3 output channels, got 4");
}

}  // namespace
}  // namespace velumi::ml::aot_inpainting
