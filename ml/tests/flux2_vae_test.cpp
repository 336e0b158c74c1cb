// The image autoencoder: its module tree on the real channel plan, shapes
// through the resamplers, the chunked attention and group norm against the
// engine's own, and a tiny plan against a PyTorch reference on the same
// synthetic weights.

#include <algorithm>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "base/tests/missing_environment.h"
#include "ml/common/layers/chunked_attention.h"
#include "ml/common/layers/group_norm.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/flux2_klein/latents.h"
#include "ml/flux2_klein/testing/synthetic_flux2.h"
#include "ml/flux2_klein/vae.h"
#include "ml/tests/support/torch_reference.h"

namespace velumi::ml::flux2_klein {
namespace {


// Exercises the autoencoder without real model weights, in two groups of tests. The first group
// loads it from RecordingWeights, which notes the name and shape of each tensor asked for, and
// checks that list, the sizes of latents and images, and two layers on their own. The second group
// shares a fixture that records what the tiny plan asks for, writes a synthetic safetensors file
// from that list and loads the model back through WeightStore. There encode and decode are held
// against a PyTorch script, against the same steps done by hand, and against a 16-bit copy.
bool requested(const std::vector<ml::testing::NamedShape>& shapes, const std::string& name) {
  return std::any_of(shapes.begin(), shapes.end(), [&](const auto& s) { return s.name == name; });
}

TEST(Flux2Vae, RealPlanLoadsTheNamedTree) {
  auto recording = std::make_shared<ml::testing::RecordingWeights>();
  ASSERT_TRUE(Flux2Vae::load(WeightStore(recording, DType::f32, ComputeDevice::cpu())));
  auto shapes = recording->requested_shapes();
  // The list keeps the order of the requests, so front and back also pin the load order: encoder
  // first, normalisation statistics last. Convolution weights read output channels, input
  // channels, kernel: {128, 3, 3, 3} takes RGB to 128 channels.
  EXPECT_EQ(shapes.front(), (ml::testing::NamedShape{"encoder.conv_in.weight", {128, 3, 3, 3}}));
  EXPECT_EQ(shapes.back(), (ml::testing::NamedShape{"bn.running_var", {128}}));
  EXPECT_TRUE(requested(shapes, "encoder.mid_block.attentions.0.to_out.0.weight"));
  EXPECT_TRUE(requested(shapes, "decoder.conv_in.weight"));

  struct Case {
    std::string name;
    bool present;
  };
  // A resnet has a 1×1 shortcut where its width changes. The encoder widens on entering blocks 1
  // and 2 and stays level in 3; the decoder stays level in 0 and narrows in 2 and 3. The last
  // block on either side has no resampler, which leaves three steps of two, a factor of 8.
  const std::vector<Case> cases{
      {"encoder.down_blocks.0.resnets.0.conv_shortcut.weight", false},
      {"encoder.down_blocks.1.resnets.0.conv_shortcut.weight", true},
      {"encoder.down_blocks.1.resnets.1.conv_shortcut.weight", false},
      {"encoder.down_blocks.2.resnets.0.conv_shortcut.weight", true},
      {"encoder.down_blocks.3.resnets.0.conv_shortcut.weight", false},
      {"decoder.up_blocks.0.resnets.0.conv_shortcut.weight", false},
      {"decoder.up_blocks.2.resnets.0.conv_shortcut.weight", true},
      {"decoder.up_blocks.3.resnets.0.conv_shortcut.weight", true},
      {"decoder.up_blocks.3.resnets.2.conv1.weight", true},
      {"encoder.down_blocks.2.downsamplers.0.conv.weight", true},
      {"encoder.down_blocks.3.downsamplers.0.conv.weight", false},
      {"decoder.up_blocks.2.upsamplers.0.conv.weight", true},
      {"decoder.up_blocks.3.upsamplers.0.conv.weight", false},
  };
  for (const Case& c : cases) EXPECT_EQ(requested(shapes, c.name), c.present) << c.name;
  auto find = [&](const std::string& name) {
    // Takes the first entry with that name. The iterator is dereferenced at once, so the name has
    // to be in the list.
    return std::find_if(shapes.begin(), shapes.end(), [&](const auto& s) { return s.name == name; })->shape;
  };
  EXPECT_EQ(find("decoder.up_blocks.2.resnets.0.conv_shortcut.weight"), (Shape{192, 384, 1, 1}));
  EXPECT_EQ(find("decoder.conv_out.weight"), (Shape{3, 96, 3, 3}));
  // The encoder ends in 64 channels, two halves of 32, and the first half is the mean that becomes
  // the latent. Hence quant_conv maps 64 to 64, while post_quant_conv on the way back sees 32.
  EXPECT_EQ(find("encoder.conv_out.weight"), (Shape{64, 512, 3, 3}));
  EXPECT_EQ(find("quant_conv.weight"), (Shape{64, 64, 1, 1}));
  EXPECT_EQ(find("post_quant_conv.weight"), (Shape{32, 32, 1, 1}));
}

TEST(Flux2Vae, SidesThroughTheResamplers) {
  at::NoGradGuard no_grad;
  // Thin strips keep the real plan cheap: the long side goes through every
  // downsampler and upsampler as a square image's would.
  auto real = Flux2Vae::load(WeightStore(std::make_shared<ml::testing::RecordingWeights>(1), DType::f32, ComputeDevice::cpu()));
  ASSERT_TRUE(real);
  auto latent = real->encode(at::rand({1, 3, 1024, 32}) * 2 - 1);
  ASSERT_TRUE(latent) << latent.error().to_string();
  // Three halvings take 1024×32 to 128×4. Packing 2×2 neighbours into channels halves the sides
  // once more, to 64×2, and turns 32 channels into 128.
  EXPECT_EQ(latent->sizes(), (at::IntArrayRef{1, 128, 64, 2}));
  auto decoded = real->decode(*latent);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->sizes(), (at::IntArrayRef{1, 3, 1024, 32}));
  // decode wants the 128 packed channels; 64 come back as an error value.
  auto wrong = real->decode(at::zeros({1, 64, 4, 4}));
  EXPECT_FALSE(wrong);

  auto tiny = Flux2Vae::load(WeightStore(std::make_shared<ml::testing::RecordingWeights>(2), DType::f32, ComputeDevice::cpu()),
                             ml::testing::tiny_flux2_vae_plan());
  ASSERT_TRUE(tiny);
  // 1000 → 500 → 250 → 125: an odd height cannot be cut into 2×2 patches, so encode refuses it.
  // The message gives the size before packing, height first.
  auto odd = tiny->encode(at::zeros({1, 3, 1000, 32}));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "latent size must be even, got 125x4");
  // 1008 / 8 = 126 is even and packs to 63; the packed side itself may be odd.
  EXPECT_EQ(tiny->encode(at::zeros({1, 3, 1008, 32}))->sizes(), (at::IntArrayRef{1, 128, 63, 2}));
  // 1030 → 515 → 257 → 128 (each downsampler floors), so 64 after packing.
  EXPECT_EQ(tiny->encode(at::zeros({1, 3, 1030, 32}))->sizes(), (at::IntArrayRef{1, 128, 64, 2}));
  // Not three channels: the first convolution's error.
  EXPECT_FALSE(tiny->encode(at::zeros({1, 4, 32, 32})));
}

TEST(Flux2Vae, ChunkedAttentionEqualsOneSoftmax) {
  struct Case {
    std::int64_t positions, rows, chunks;
  };
  // More positions mean fewer rows per chunk: 4096 positions get 128 rows, 4160 get 64. With 10
  // positions the whole input fits in one partly filled chunk.
  for (const Case& c : {Case{4096, 128, 32}, Case{4160, 64, 65}, Case{10, 128, 1}}) {
    SCOPED_TRACE(c.positions);
    EXPECT_EQ(attention_chunk_rows(c.positions), c.rows);
    // Division rounded up, so a partial last chunk counts: (10 + 127) / 128 = 1, and (4160 + 63) /
    // 64 = 65.
    EXPECT_EQ((c.positions + c.rows - 1) / c.rows, c.chunks);
    at::Tensor q = at::randn({1, 1, c.positions, 16}), k = at::randn({1, 1, c.positions, 16}),
               v = at::randn({1, 1, c.positions, 16});
    // The divisor 4 is the square root of the 16 channels. The softmax runs over the keys,
    // separately for each query row, so cutting the queries into chunks may change rounding but
    // not the result.
    at::Tensor expected = at::matmul(at::softmax(at::matmul(q, k.transpose(-2, -1)) / 4.0, -1), v);
    EXPECT_TRUE(at::allclose(chunked_attention(q, k, v), expected, 1e-5, 1e-5));
  }
}

TEST(Flux2Vae, GroupNormMatchesTheEngineAndUsesF32For16Bit) {
  at::Tensor x = at::randn({2, 64, 5, 7}) * 3 + 1;
  // 64 channels in 32 groups, two to a group; the last number is the epsilon added to the
  // variance.
  GroupNorm norm{at::randn({64}), at::randn({64}), 32, 1e-6};
  EXPECT_TRUE(at::allclose(norm.forward(x), at::group_norm(x, 32, norm.weight, norm.bias, 1e-6)));
  at::Tensor half = x.to(at::kBFloat16);
  at::Tensor y = norm.forward(half);
  EXPECT_EQ(y.scalar_type(), at::kBFloat16);
  // Exact equality, not closeness: the 16-bit input is widened, normalised in f32 and rounded back
  // once at the end. Rounding to 16 bits between steps would show up as differing values.
  EXPECT_TRUE(at::equal(y, at::group_norm(half.to(at::kFloat), 32, norm.weight, norm.bias, 1e-6).to(at::kBFloat16)));
}

class Flux2VaeFileTest : public ::testing::Test {
 protected:
  // A first load against RecordingWeights learns the names and shapes of the tiny plan, so the
  // files written later follow the loader and not a list kept by hand. It must run before write()
  // is given shapes_.
  void SetUp() override {
    auto recording = std::make_shared<ml::testing::RecordingWeights>();
    ASSERT_TRUE(Flux2Vae::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), ml::testing::tiny_flux2_vae_plan()));
    shapes_ = recording->requested_shapes();
    auto cache = ml::testing::TempHfCache::create();
    ASSERT_TRUE(cache);
    cache_.emplace(std::move(*cache));
    std::filesystem::create_directories(cache_->cache_dir());
  }

  std::filesystem::path write(const std::vector<ml::testing::NamedShape>& shapes, const std::string& name) {
    auto path = cache_->cache_dir() / name;
    // EXPECT, since ASSERT returns without a value and does not compile in a function that returns
    // a path. The seed is constant, so files written from the same shapes can be compared across
    // tests.
    EXPECT_TRUE(ml::testing::write_synthetic_safetensors(path, shapes, {.seed = 5, .scale = 0.3f}));
    return path;
  }

  std::vector<ml::testing::NamedShape> shapes_;
  std::optional<ml::testing::TempHfCache> cache_;
};

TEST_F(Flux2VaeFileTest, TinyPlanMatchesPyTorch) {
  if (!ml::testing::python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << ml::testing::kNoPythonTorch;
  at::NoGradGuard no_grad;
  auto weights = write(shapes_, "vae.safetensors");
  at::Tensor image = ml::testing::synthetic_tensor({"input", {1, 3, 48, 64}}, 9, 1.0f);
  auto input = cache_->cache_dir() / "input.safetensors";
  // The image goes through a file so that the script and the model here work on the same input.
  ASSERT_TRUE(ml::testing::write_safetensors(input, {ml::testing::tensor_bytes("input", image)}));
  auto reference = ml::testing::run_reference("flux2_vae_ref.py",
                                          {weights.string(), input.string(), "32,32,64,64", "32,32,32,32"},
                                          cache_->cache_dir() / "output.safetensors");
  ASSERT_TRUE(reference);

  auto store = WeightStore::open_safetensors(weights, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store);
  auto vae = Flux2Vae::load(*store, ml::testing::tiny_flux2_vae_plan());
  ASSERT_TRUE(vae) << vae.error().to_string();
  auto latent = vae->encode(image);
  ASSERT_TRUE(latent) << latent.error().to_string();
  at::Tensor expected_latent = ml::testing::reference_tensor(*reference, "latent");
  // 48 / 16 = 3 and 64 / 16 = 4. Sizes are asserted first because the element-wise comparison
  // below needs matching shapes.
  ASSERT_EQ(latent->sizes(), (at::IntArrayRef{1, 128, 3, 4}));
  EXPECT_TRUE(at::allclose(*latent, expected_latent, 1e-4, 1e-4)) << (*latent - expected_latent).abs().max();
  // The input is this model's own latent, so a deviation in encode carries over into the decoded
  // image as well.
  auto decoded = vae->decode(*latent);
  ASSERT_TRUE(decoded);
  at::Tensor expected_decoded = ml::testing::reference_tensor(*reference, "decoded");
  ASSERT_EQ(decoded->sizes(), (at::IntArrayRef{1, 3, 48, 64}));
  EXPECT_TRUE(at::allclose(*decoded, expected_decoded, 1e-4, 1e-4)) << (*decoded - expected_decoded).abs().max();
}

TEST_F(Flux2VaeFileTest, ZeroLatentDecodesTheRunningMean) {
  at::NoGradGuard no_grad;
  auto path = write(shapes_, "vae.safetensors");
  auto store = WeightStore::open_safetensors(path, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store);
  auto vae = Flux2Vae::load(*store, ml::testing::tiny_flux2_vae_plan());
  ASSERT_TRUE(vae);
  auto decoded = vae->decode(at::zeros({1, 128, 2, 3}));
  ASSERT_TRUE(decoded);

  // Undoing the normalisation multiplies by the deviation and adds the mean, so a zero latent
  // leaves the mean alone, whatever the variance. The 128 means are spread over the 2×3 positions
  // to form that tensor.
  at::Tensor mean = store->get("bn.running_mean", {128})->reshape({1, 128, 1, 1}).expand({1, 128, 2, 3});
  // expand only makes a view that repeats its memory; contiguous gives it real storage. Unpacking
  // turns 128 channels at 2×3 into 32 at 4×6.
  at::Tensor unpacked = *unpatchify_latents(mean.contiguous());
  at::Tensor post = at::conv2d(unpacked, *store->get("post_quant_conv.weight", {32, 32, 1, 1}),
                               *store->get("post_quant_conv.bias", {32}));
  // Shows that decode consists of these steps: undo the normalisation, unpack, post_quant_conv,
  // decoder.
  EXPECT_TRUE(at::allclose(*decoded, vae->decoder().forward(post), 1e-5, 1e-5));

  // Decoding first undoes the normalisation that ends encoding: the decoder
  // sees exactly the packed encoder mean again.
  at::Tensor image = at::rand({1, 3, 32, 48}) * 2 - 1;
  auto latent = vae->encode(image);
  ASSERT_TRUE(latent);
  EXPECT_EQ(latent->sizes(), (at::IntArrayRef{1, 128, 2, 3}));
  at::Tensor moments = at::conv2d(vae->encoder().forward(image), *store->get("quant_conv.weight", {64, 64, 1, 1}),
                                  *store->get("quant_conv.bias", {64}));
  // Keeps channels 0 to 31 of the 64, the mean; encode does not sample, so the other half has no
  // part in the latent.
  at::Tensor z = moments.narrow(1, 0, 32);
  at::Tensor post_z = at::conv2d(z, *store->get("post_quant_conv.weight", {32, 32, 1, 1}),
                                 *store->get("post_quant_conv.bias", {32}));
  auto round_trip = vae->decode(*latent);
  ASSERT_TRUE(round_trip);
  // A wider tolerance than the 1e-5 above: normalising and undoing it both add rounding.
  EXPECT_TRUE(at::allclose(*round_trip, vae->decoder().forward(post_z), 1e-4, 1e-4));
}

TEST_F(Flux2VaeFileTest, SixteenBitWeightsComputeInTheirType) {
  at::NoGradGuard no_grad;
  auto path = write(shapes_, "vae.safetensors");
  auto f32 = Flux2Vae::load(*WeightStore::open_safetensors(path, DType::f32, ComputeDevice::cpu()), ml::testing::tiny_flux2_vae_plan());
  auto bf16 = Flux2Vae::load(*WeightStore::open_safetensors(path, DType::bf16, ComputeDevice::cpu()), ml::testing::tiny_flux2_vae_plan());
  ASSERT_TRUE(f32 && bf16);
  at::Tensor image = at::rand({1, 3, 32, 32}) * 2 - 1;
  auto expected = f32->encode(image);
  // The image is cast as well, because a convolution needs input and weights of one type.
  auto latent = bf16->encode(image.to(at::kBFloat16));
  ASSERT_TRUE(latent) << latent.error().to_string();
  EXPECT_EQ(latent->scalar_type(), at::kBFloat16);
  // An absolute bound on the largest error, wide because bf16 keeps only 8 significant bits. The
  // decoded image below is checked for its type alone.
  EXPECT_LT((latent->to(at::kFloat) - *expected).abs().max().item<float>(), 0.1f);
  auto decoded = bf16->decode(*latent);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->scalar_type(), at::kBFloat16);
}

TEST_F(Flux2VaeFileTest, MissingStatisticsFailExtraTensorsDoNot) {
  auto without = shapes_;
  // bn.running_var is requested last, so the rest of the tree has already loaded when the error
  // names it.
  std::erase_if(without, [](const auto& s) { return s.name == "bn.running_var"; });
  auto store = WeightStore::open_safetensors(write(without, "missing.safetensors"), DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store);
  auto tiny = Flux2Vae::load(*store, ml::testing::tiny_flux2_vae_plan());
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().to_string(), "cannot find tensor `bn.running_var`");

  auto extra = shapes_;
  // A name the loader does not ask for is ignored, so a file may hold more than the model needs.
  extra.push_back({"encoder.unused.weight", {3}});
  auto more = WeightStore::open_safetensors(write(extra, "extra.safetensors"), DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(more);
  EXPECT_TRUE(Flux2Vae::load(*more, ml::testing::tiny_flux2_vae_plan()));

  // The file loader builds the fixed plan: the tiny file's first convolution
  // has the wrong width for it.
  auto fixed = load_flux2_vae(cache_->cache_dir() / "extra.safetensors", ComputeDevice::cpu(), DType::f32);
  ASSERT_FALSE(fixed);
  // The first tensor requested is also the first that cannot fit, so the message has to name it.
  EXPECT_NE(fixed.error().to_string().find("encoder.conv_in.weight"), std::string::npos) << fixed.error().to_string();
  EXPECT_FALSE(load_flux2_vae(cache_->cache_dir() / "absent.safetensors", ComputeDevice::cpu(), DType::f32));
}

}  // namespace
}  // namespace velumi::ml::flux2_klein
