// The LaMa generator: its full-size weight names through the recording store,
// optional tensors, a tiny generator against PyTorch on the same synthetic
// file (the Fourier unit also with orthonormal scaling, to show the two
// conventions give different results), sizes that run and fail, and the
// untouched pixels outside the mask.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>

#include "base/tests/missing_environment.h"
#include "ml/common/testing/conditioned_weights.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/lama/lama_model.h"
#include "ml/tests/support/edited_weights.h"
#include "ml/tests/support/torch_reference.h"

namespace velumi::ml::lama {
namespace {

using ml::testing::RecordingWeights;
using ml::testing::WeightRequest;

// The default generator starts from 64 channels, so each hidden width here is a sixteenth of the
// full one: the 128 local and 384 global channels of the blocks become 8 and 24.
constexpr LamaDims kTiny{.base_channels = 4, .block_count = 2};

// The weights are zero views because only the requests matter: the recording store notes each name
// and shape in the order that loading asks for them, and the network is never run.
TEST(LamaLoading, FullSizeNamesShapesAndOrder) {
  auto recording = std::make_shared<RecordingWeights>(ml::testing::zero_views());
  auto model = LamaModel::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()));
  ASSERT_TRUE(model) << model.error().to_string();
  const auto requests = recording->requests();
  // Gives an empty optional for a name that was never requested, so the same helper serves the
  // shape checks and the checks for absent names.
  auto shape_of = [&](const std::string& name) -> std::optional<Shape> {
    auto it = std::ranges::find_if(requests, [&](const WeightRequest& r) { return r.name == name; });
    return it == requests.end() ? std::nullopt : it->shape;
  };
  // The 4 input channels are the three of the image and one for the mask.
  EXPECT_EQ(requests.front(), (WeightRequest{"model.1.ffc.convl2l.weight", Shape{64, 4, 7, 7}}));
  // This stage splits 512 channels into 128 local and 384 global ones. It is the first to produce
  // a global part, from 256 local channels.
  EXPECT_EQ(shape_of("model.4.ffc.convl2g.weight"), (Shape{384, 256, 3, 3}));
  EXPECT_EQ(shape_of("model.5.conv1.ffc.convg2l.weight"), (Shape{128, 384, 3, 3}));
  // The spectral branch halves 384 channels to 192 on the way in and conv2 restores them. The
  // Fourier unit's convolution sees 384 again, because the real and imaginary parts of 192
  // channels are stacked.
  EXPECT_EQ(shape_of("model.22.conv2.ffc.convg2g.conv1.0.weight"), (Shape{192, 384, 1, 1}));
  EXPECT_EQ(shape_of("model.22.conv2.ffc.convg2g.conv1.1.running_var"), (Shape{192}));
  EXPECT_EQ(shape_of("model.22.conv2.ffc.convg2g.fu.conv_layer.weight"), (Shape{384, 384, 1, 1}));
  EXPECT_EQ(shape_of("model.22.conv2.ffc.convg2g.fu.bn.bias"), (Shape{384}));
  EXPECT_EQ(shape_of("model.22.conv2.ffc.convg2g.conv2.weight"), (Shape{384, 192, 1, 1}));
  EXPECT_EQ(shape_of("model.13.conv1.bn_g.running_mean"), (Shape{384}));
  // Input channels come first here, the layout of a transposed convolution: 512 in, 256 out, as
  // the batch norm that follows confirms.
  EXPECT_EQ(shape_of("model.24.weight"), (Shape{512, 256, 3, 3}));
  EXPECT_EQ(shape_of("model.25.running_var"), (Shape{256}));
  EXPECT_EQ(shape_of("model.30.weight"), (Shape{128, 64, 3, 3}));
  EXPECT_EQ(shape_of("model.31.weight"), (Shape{64}));
  EXPECT_EQ(requests.back(), (WeightRequest{"model.34.bias", Shape{3}}));
  // The encoder stages have no global input, so no convg2l or spectral branch.
  for (const char* absent : {"model.1.ffc.convg2l.weight", "model.3.ffc.convl2g.weight",
                             "model.4.ffc.convg2g.conv1.0.weight", "model.23.weight", "model.26.weight"})
    EXPECT_FALSE(shape_of(absent)) << absent;
  // These numbers belong to steps without weights, which still take a place in the sequence. The
  // trailing dot keeps one number from matching a longer one that starts with the same digits.
  for (const auto& r : requests)
    for (const char* step : {"model.0.", "model.23.", "model.26.", "model.29.", "model.32.", "model.33.", "model.35."})
      EXPECT_FALSE(r.name.starts_with(step)) << r.name;
  // Within a stage: convl2l, convl2g, convg2l, spectral branch, bn_l, bn_g.
  auto index_of = [&](const std::string& name) {
    return std::ranges::find_if(requests, [&](const WeightRequest& r) { return r.name == name; }) - requests.begin();
  };
  // The names are compared by their position in the request list, so loading the same tensors in
  // another order fails here.
  EXPECT_LT(index_of("model.9.conv1.ffc.convl2g.weight"), index_of("model.9.conv1.ffc.convg2l.weight"));
  EXPECT_LT(index_of("model.9.conv1.ffc.convg2g.conv2.weight"), index_of("model.9.conv1.bn_l.running_mean"));
  EXPECT_LT(index_of("model.9.conv1.bn_l.bias"), index_of("model.9.conv1.bn_g.running_mean"));
}

// Loads the tiny generator through a backend that withholds one named tensor or reports another
// shape for one, leaving the others as they are.
Result<LamaModel> load_edited(std::string missing, std::string reshaped = {}, Shape shape = {}) {
  auto backend = std::make_shared<ml::testing::EditedWeights>(std::move(missing), std::move(reshaped), std::move(shape));
  return LamaModel::load(WeightStore(backend, DType::f32, ComputeDevice::cpu()), kTiny);
}

TEST(LamaLoading, OptionalAndRequiredTensors) {
  // Without the global-to-local convolution or a local batch norm the stage
  // still builds; biases of the stage convolutions are optional too.
  for (const char* optional : {"model.5.conv1.ffc.convg2l.weight", "model.2.bn_l.weight", "model.6.conv2.bn_g.weight",
                               "model.1.ffc.convl2l.bias"})
    EXPECT_TRUE(load_edited(optional)) << optional;
  // These belong to the upsampling part, a block's spectral branch and the final convolutions; the
  // model cannot be built without them.
  for (const char* required : {"model.8.weight", "model.9.running_var", "model.18.bias",
                               "model.5.conv2.ffc.convg2g.fu.bn.running_mean"}) {
    auto model = load_edited(required);
    ASSERT_FALSE(model) << required;
    // The text must equal that of the store's own error, so the loader may not add or replace
    // anything.
    EXPECT_EQ(model.error().to_string(), missing_tensor_error(required).to_string());
  }
  // At this size the convolution takes 16 local channels to 24 global ones with a 3 × 3 kernel, so
  // only the last dimension is wrong.
  auto reshaped = load_edited("", "model.4.ffc.convl2g.weight", {24, 16, 3, 1});
  ASSERT_FALSE(reshaped);
  EXPECT_NE(reshaped.error().to_string().find("model.4.ffc.convl2g.weight"), std::string::npos);
}

TEST(LamaNetwork, ReflectPadding) {
  // Both rows hold 1, 2, 3. Mirroring needs a side longer than the padding, so height 2 is the
  // smallest that padding 1 allows.
  const at::Tensor row = at::arange(1, 4, at::kFloat).view({1, 1, 1, 3}).expand({1, 1, 2, 3}).contiguous();
  const at::Tensor padded = reflect_pad2d(row, 1);
  ASSERT_EQ(padded.sizes(), (at::IntArrayRef{1, 1, 4, 5}));
  // The edge value itself is not repeated: 1, 2, 3 becomes 2, 1, 2, 3, 2.
  EXPECT_TRUE(at::equal(padded[0][0][0], at::tensor({2.0f, 1.0f, 2.0f, 3.0f, 2.0f})));
  // Padding 0 must hand back the same tensor, not a copy.
  EXPECT_TRUE(reflect_pad2d(row, 0).is_same(row));
}

TEST(LamaNetwork, SizesThatRunAndFail) {
  auto recording = std::make_shared<RecordingWeights>(3);
  auto model = LamaModel::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), kTiny);
  ASSERT_TRUE(model) << model.error().to_string();
  // 9 × 9 reaches the bottleneck as 2 × 2; 8 × 8 as 1 × 1, too small to mirror.
  auto nine = model->forward(at::rand({1, 3, 9, 9}), at::ones({1, 1, 9, 9}));
  // Three halvings that round up take 9 to 5, 3 and 2, and the output still has to come back at
  // exactly 9 × 9.
  ASSERT_TRUE(nine) << nine.error().to_string();
  EXPECT_EQ(nine->sizes(), (at::IntArrayRef{1, 3, 9, 9}));
  EXPECT_FALSE(model->forward(at::rand({1, 3, 8, 8}), at::ones({1, 1, 8, 8})));
  // One short side is enough to fail: 8 × 40 shrinks to 1 × 5.
  EXPECT_FALSE(model->forward(at::rand({1, 3, 8, 40}), at::ones({1, 1, 8, 40})));
  // Without a mask pixel the image comes back exactly, in any input type.
  const at::Tensor image = at::rand({2, 3, 21, 30}, at::kDouble);
  // A double image and a byte mask go in and floats come out. The exact comparison below holds
  // only if unmasked pixels are taken from the input and not from the generator.
  auto same = model->forward(image, at::zeros({2, 1, 21, 30}, at::kByte));
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(same->scalar_type(), at::kFloat);
  EXPECT_TRUE(at::equal(*same, image.to(at::kFloat)));
}

TEST(LamaNetwork, MatchesPyTorch) {
  // This first load only collects the names and shapes the tiny generator asks for. A weight file
  // is then made from them, and both this model and the Python reference read that file.
  auto recording = std::make_shared<RecordingWeights>();
  ASSERT_TRUE(LamaModel::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), kTiny));
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  auto path = cache->add_synthetic_safetensors("brightfen/lama-manga", "lama-manga.safetensors",
                                               recording->requested_shapes(), {.seed = 11, .scale = 0.3f});
  ASSERT_TRUE(path) << path.error().to_string();
  auto store = WeightStore::open_safetensors(*path, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store) << store.error().to_string();
  auto model = LamaModel::load(*store, kTiny);
  ASSERT_TRUE(model) << model.error().to_string();
  // Loads one block stage on its own to reach its Fourier unit. The four widths are the tiny local
  // and global channels, 8 and 24 in, 8 and 24 out.
  auto stage = FfcBnAct::load(store->at("model.5.conv1"), {8, 24, 8, 24}, 3, 1, 1);
  // The spectral branch is optional, because a stage without global input has none; it is
  // dereferenced further down.
  ASSERT_TRUE(stage && stage->convg2g);

  at::manual_seed(5);
  // 37 × 45: the bottleneck is 5 × 6, an even width with a Nyquist column.
  const at::Tensor image = at::rand({2, 3, 37, 45});
  // About 40% of the pixels come out as 1, so masked and unmasked pixels are both plentiful.
  const at::Tensor mask = (at::rand({2, 1, 37, 45}) > 0.6).to(at::kFloat);
  // 12 channels is half of the 24 global ones, the width inside the spectral branch, and 5 × 6 is
  // the bottleneck size.
  const at::Tensor unit_input = at::randn({1, 12, 5, 6});
  auto output = model->forward(image, mask);
  ASSERT_TRUE(output) << output.error().to_string();
  auto unit = stage->convg2g->fourier_unit(unit_input);
  ASSERT_TRUE(unit) << unit.error().to_string();

  // The skip comes after both forward calls, so loading and running are still tested where Python
  // or PyTorch is not installed.
  if (!ml::testing::python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << ml::testing::kNoPythonTorch;
  const auto input_path = cache->cache_dir() / "lama_input.safetensors";
  ASSERT_TRUE(ml::testing::write_safetensors(input_path, {ml::testing::tensor_bytes("image", image),
                                                           ml::testing::tensor_bytes("mask", mask),
                                                           ml::testing::tensor_bytes("unit_input", unit_input)}));
  // "4" and "2" repeat base_channels and block_count of kTiny; the reference has to build the same
  // network, so they change together.
  auto reference = ml::testing::run_reference("lama_ref.py", {path->string(), "4", "2", input_path.string()},
                                              cache->cache_dir() / "lama_reference.safetensors");
  ASSERT_TRUE(reference);
  ml::testing::expect_close(*reference, "output", *output);
  ml::testing::expect_close(*reference, "unit", *unit);
  // Orthonormal scaling of the pair (the published unit's) changes the unit's
  // output on the same weights: we follow the unscaled forward transform.
  const at::Tensor ortho = ml::testing::reference_tensor(*reference, "unit_ortho");
  // A lower bound on purpose: if the two scalings gave nearly equal results, the match with "unit"
  // above would not show which one is in use.
  EXPECT_GT(ml::testing::relative_difference(ortho, *unit), 1e-2);
  // Unmasked pixels are the input's exactly.
  EXPECT_TRUE(at::equal(output->masked_select(mask.expand_as(image) == 0), image.masked_select(mask.expand_as(image) == 0)));
}

}  // namespace
}  // namespace velumi::ml::lama
