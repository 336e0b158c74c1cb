// The page-layout network against PyTorch: a tiny HGNetV2 backbone (light and
// basic stages, affine blocks, a residual block), the mask branch and the
// deformable attention, built from the same synthetic weights in a temporary
// Hugging Face cache and compared with ref/pp_doclayout_v3_ref.py; then the
// same network in BF16 on the CPU against its F32 results.

#include <cstdlib>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/detr/deformable_attention.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/common/trace.h"
#include "ml/common/weights/safetensors_file.h"
#include "ml/pp_doclayout_v3/hgnet_v2.h"
#include "ml/pp_doclayout_v3/mask_feature_head.h"
#include "ml/pp_doclayout_v3/model_files.h"
#include "ml/pp_doclayout_v3/network.h"
#include "ml/pp_doclayout_v3/testing/synthetic_layout.h"
#include "runtime/hf_cache.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

// Light and basic stages with affine blocks, 16 encoder channels, a mask
// branch of 8 and 10 channels and 6 prototypes.
PPDocLayoutV3Config tiny_config() { return testing::tiny_layout_config(); }

// Writes the settings that the reference script needs to build the same modules. Shapes and point
// count come from the test, because the model configuration does not hold them in this form.
std::string config_json(const PPDocLayoutV3Config& c, const std::vector<SpatialShape>& shapes, std::uint64_t points) {
  const HGNetV2Config& b = c.backbone_config;
  // JSON wants lower-case true and false without quotes, so the flags are turned into words before
  // joining.
  auto bools = [](const std::vector<bool>& v) {
    std::vector<std::string> s;
    for (bool x : v) s.push_back(x ? "true" : "false");
    return fmt::format("[{}]", fmt::join(s, ", "));
  };
  std::vector<std::string> shape_text;
  for (const auto& s : shapes) shape_text.push_back(fmt::format("[{}, {}]", s.height, s.width));
  // Doubled braces are literal ones, and the placeholders are filled by position, so a new key
  // needs its argument at the matching place below. The offset_scale of 0.5 is written out here
  // and passed again in run(); the two must stay equal.
  return fmt::format(
      R"({{"eps": {}, "backbone": {{"hidden_act": "{}", "stem_strides": [{}], "stage_in_channels": [{}],
          "stage_mid_channels": [{}], "stage_num_blocks": [{}], "stage_numb_of_layers": [{}],
          "stage_downsample": {}, "stage_downsample_strides": [{}], "stage_light_block": {},
          "use_learnable_affine_block": {}}},
        "mask": {{"feat_strides": [{}], "mask_feature_channels": [{}]}},
        "msda": {{"shapes": [{}], "n_points": {}, "offset_scale": 0.5}}}})",
      c.batch_norm_eps, b.hidden_act, fmt::join(b.stem_strides, ", "), fmt::join(b.stage_in_channels, ", "),
      fmt::join(b.stage_mid_channels, ", "), fmt::join(b.stage_num_blocks, ", "),
      fmt::join(b.stage_numb_of_layers, ", "), bools(b.stage_downsample), fmt::join(b.stage_downsample_strides, ", "),
      bools(b.stage_light_block), b.use_learnable_affine_block ? "true" : "false", fmt::join(c.feat_strides, ", "),
      fmt::join(c.mask_feature_channels, ", "), fmt::join(shape_text, ", "), points);
}

// Only the two parts under test, without the encoder between them; the fused maps it would deliver
// are supplied as inputs. The prefixes are the ones used in the full model.
struct Network {
  HGNetV2Backbone backbone;
  MaskBranch mask;

  // Also run against a recording, so the tensors requested here decide what goes into the
  // synthetic weights file. A failing part ends the load with its error.
  static Result<Network> load(const WeightStore& weights, const PPDocLayoutV3Config& config) {
    Network net;
    net.backbone = VELUMI_TRY_VALUE(
        HGNetV2Backbone::load(weights.at("model.backbone.model"), config.backbone_config, config.batch_norm_eps));
    net.mask = VELUMI_TRY_VALUE(MaskBranch::load(weights.at("model.encoder"), config));
    return net;
  }
};

// The trace holds the intermediate maps by name. The attention results stay undefined tensors when
// a step fails, which relative_error turns into a failed comparison.
struct Outputs {
  TensorTrace trace;
  at::Tensor msda_box, msda_point;
};

// Kept in F32 for both runs; run() converts what should follow the network's type. The fused maps
// go from the finest level to the coarsest.
struct Inputs {
  at::Tensor pixels;
  std::vector<at::Tensor> fused;
  at::Tensor value, offsets, weights, ref_box, ref_point;
};

// One pass through backbone, mask branch and attention. The attention has its own inputs and does
// not depend on the first two.
Outputs run(const Network& net, const Inputs& in, at::ScalarType dtype, const std::vector<SpatialShape>& shapes,
            std::uint64_t points) {
  Outputs out;
  // Must be in place before the first forward call, since the maps are recorded while the layers
  // run.
  TraceGuard guard(out.trace);
  auto maps = net.backbone.forward(in.pixels.to(dtype));
  EXPECT_TRUE(maps) << maps.error().to_string();
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded above
  // and the function leaves by hand before maps is dereferenced.
  if (!maps) return out;
  std::vector<at::Tensor> fused;
  for (const auto& f : in.fused) fused.push_back(f.to(dtype));
  // The first stage's output is the stride-4 map that the mask branch combines with the fused
  // ones.
  auto features = net.mask.forward(fused, (*maps)[0]);
  EXPECT_TRUE(features) << features.error().to_string();
  // Only the value tensor takes the run's element type. References, offsets and weights stay in
  // F32, because sampling positions rounded to BF16 would move the samples.
  auto attend = [&](const at::Tensor& reference) {
    auto r = multi_scale_deformable_attention(in.value.to(dtype), reference, in.offsets, in.weights, shapes, points, 0.5);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : at::Tensor();
  };
  out.msda_box = attend(in.ref_box);
  out.msda_point = attend(in.ref_point);
  return out;
}

// max |a − b| over max(1, max |b|).
double relative_error(const at::Tensor& a, const at::Tensor& b) {
  // Infinity fails any tolerance, so a missing tensor or a wrong shape shows up as a failed
  // comparison. Without the size check, broadcasting could hide a wrong shape.
  if (!a.defined() || !b.defined() || a.sizes() != b.sizes()) return INFINITY;
  // Both sides go to F32 first, so that the difference itself is not rounded to BF16.
  at::Tensor bf = b.to(at::kFloat);
  // The floor of 1 keeps small maps from being judged too strictly: a difference of 1e-5 counts as
  // 1e-5 even if the largest value is 0.01. With a largest value of 20, a difference of 1e-3
  // counts as 5e-5.
  return (a.to(at::kFloat) - bf).abs().max().item<double>() / std::max(1.0, bf.abs().max().item<double>());
}

TEST(PPDocLayoutV3Reference, BackboneMaskBranchAndAttentionMatchPyTorch) {
  at::NoGradGuard no_grad;
  const PPDocLayoutV3Config config = tiny_config();
  // Three levels of 48, 12 and 4 positions; the value tensor below holds them one after another,
  // 64 in all.
  const std::vector<SpatialShape> shapes{{6, 8}, {3, 4}, {2, 2}};
  constexpr std::uint64_t kPoints = 3;

  // This first load only collects names and shapes, from which the weights file is then written.
  // The later loads and the script read that file.
  auto recording = std::make_shared<ml::testing::RecordingWeights>();
  ASSERT_TRUE(Network::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), config));
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  auto weights_path = cache->add_synthetic_safetensors("velumi/tiny-layout", "model.safetensors",
                                                       recording->requested_shapes(), {.seed = 21});
  ASSERT_TRUE(weights_path) << weights_path.error().to_string();

  // A 64 × 96 page: the stride-4 map is 16 × 24, the fused maps 8 × 12, 4 × 6, 2 × 3.
  Inputs in;
  in.pixels = ml::testing::synthetic_tensor({"pixel_values", {2, 3, 64, 96}}, 1, 1.0f);
  // The shift halves both sides per level: 8 × 12, 4 × 6 and 2 × 3.
  for (std::int64_t i = 0; i < 3; ++i)
    in.fused.push_back(ml::testing::synthetic_tensor({fmt::format("fused.{}", i), {2, 16, 8 >> i, 12 >> i}}, 2, 1.0f));
  in.value = at::randn({2, 48 + 12 + 4, 2, 4});
  // The dimensions are 2 pages, 5 queries, 2 heads, 3 levels, 3 points and the two coordinates.
  in.offsets = at::randn({2, 5, 2, 3, kPoints, 2}) * 2;
  // The softmax runs over the 3 × 3 = 9 level and point pairs together, so the weights of a query
  // and head sum to 1 across all levels, and only then are they split up.
  in.weights = at::softmax(at::randn({2, 5, 2, 3 * kPoints}), -1).view({2, 5, 2, 3, kPoints});
  // Box references have four numbers, here between 0.1 and 0.9; point references have two. The
  // attention handles them differently, so both are compared.
  in.ref_box = at::rand({2, 5, 1, 4}) * 0.8 + 0.1;
  in.ref_point = at::rand({2, 5, 2});
  // These names are the keys under which the script looks the inputs up. The random tensors above
  // have no fixed seed, so both sides must use the values in this file.
  std::vector<ml::testing::TensorBytes> tensors = {
      ml::testing::tensor_bytes("pixel_values", in.pixels), ml::testing::tensor_bytes("msda.value", in.value),
      ml::testing::tensor_bytes("msda.offsets", in.offsets), ml::testing::tensor_bytes("msda.weights", in.weights),
      ml::testing::tensor_bytes("msda.ref_box", in.ref_box), ml::testing::tensor_bytes("msda.ref_point", in.ref_point)};
  for (std::size_t i = 0; i < 3; ++i) tensors.push_back(ml::testing::tensor_bytes(fmt::format("fused.{}", i), in.fused[i]));
  const auto dir = cache->cache_dir();
  ASSERT_TRUE(ml::testing::write_safetensors(dir / "input.safetensors", tensors));
  {
    std::FILE* f = std::fopen((dir / "config.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(config_json(config, shapes, kPoints).c_str(), f);
    // Closing flushes the text, which has to be on disk before the script starts.
    std::fclose(f);
  }
  // The script takes its paths by position: configuration, weights, inputs, then the file it
  // writes its results to.
  const std::string command =
      fmt::format("/usr/bin/python3 '{}/ml/tests/ref/pp_doclayout_v3_ref.py' '{}' '{}' '{}' '{}'", VELUMI_SOURCE_DIR,
                  (dir / "config.json").string(), weights_path->string(), (dir / "input.safetensors").string(),
                  (dir / "output.safetensors").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto reference = SafetensorsFile::open(dir / "output.safetensors");
  ASSERT_TRUE(reference) << reference.error().to_string();
  // A name the script did not write gives an undefined tensor, and with it an infinite error for
  // that entry.
  auto expected = [&](const std::string& name) { return reference->fetch(name, nullptr).value_or(at::Tensor()); };

  auto f32_store = WeightStore::open_safetensors(*weights_path, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(f32_store);
  auto f32_net = Network::load(*f32_store, config);
  ASSERT_TRUE(f32_net) << f32_net.error().to_string();
  const Outputs f32 = run(*f32_net, in, at::kFloat, shapes, kPoints);
  // Each pair is the name in our trace and the name in the script's output. They follow the data
  // flow, so the first mismatch points at the part where the results diverge.
  const std::pair<std::string, std::string> compared[] = {
      {"backbone.embedder", "embedder"}, {"backbone.stage.0", "stage.0"}, {"backbone.stage.1", "stage.1"},
      {"backbone.stage.2", "stage.2"},   {"backbone.stage.3", "stage.3"}, {"mask.head", "mask.head"},
      {"mask.features", "mask.features"}};
  for (const auto& [ours, theirs] : compared)
    EXPECT_LE(relative_error(f32.trace.get(ours), expected(theirs)), 1e-4) << ours;
  EXPECT_EQ(f32.trace.get("backbone.stage.3").sizes(), (at::IntArrayRef{2, 40, 2, 3}));
  EXPECT_EQ(f32.trace.get("mask.features").sizes(), (at::IntArrayRef{2, 6, 16, 24}));
  // Tighter than the 1e-4 above, because the attention is a single step and rounding does not
  // build up over many layers.
  EXPECT_LE(relative_error(f32.msda_box, expected("msda.box")), 1e-5);
  EXPECT_LE(relative_error(f32.msda_point, expected("msda.point")), 1e-5);

  // BF16 on the CPU (the element type of a CUDA run): weights converted on
  // load, softmax and sampling locations still in F32. BF16 keeps 8 bits of
  // mantissa, so 2 % of the largest value is allowed across ~25 layers.
  auto bf16_store = WeightStore::open_safetensors(*weights_path, DType::bf16, ComputeDevice::cpu());
  ASSERT_TRUE(bf16_store);
  auto bf16_net = Network::load(*bf16_store, config);
  ASSERT_TRUE(bf16_net);
  // Looks at a layer deep in the tree, to show that the conversion on load reaches nested blocks.
  EXPECT_EQ(bf16_net->backbone.stages[2].blocks[1].aggregation_squeeze.convolution.weight.scalar_type(), at::kBFloat16);
  const Outputs bf16 = run(*bf16_net, in, at::kBFloat16, shapes, kPoints);
  for (const auto& [ours, theirs] : compared) {
    // The type is checked as well as the value: a step that silently went back to F32 would pass
    // the tolerance easily.
    EXPECT_EQ(bf16.trace.get(ours).scalar_type(), at::kBFloat16) << ours;
    // Measured against our own F32 run, which was compared with PyTorch above, so this bound
    // covers the loss from BF16 alone.
    EXPECT_LE(relative_error(bf16.trace.get(ours), f32.trace.get(ours)), 2e-2) << ours;
  }
  EXPECT_EQ(bf16.msda_box.scalar_type(), at::kBFloat16);
  EXPECT_LE(relative_error(bf16.msda_box, f32.msda_box), 2e-2);
  EXPECT_LE(relative_error(bf16.msda_point, f32.msda_point), 2e-2);
}

// The whole network, tiny, on a batch of two pages: the four outputs and the
// query selection between encoder and decoder, against the PyTorch forward
// of the same "config.json" and "model.safetensors".
TEST(PPDocLayoutV3Reference, WholeForwardMatchesPyTorch) {
  at::NoGradGuard no_grad;
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  const PPDocLayoutV3Config config = testing::tiny_layout_config();
  // Puts configuration, preprocessor settings and weights into the temporary cache as a model the
  // normal file lookup can find.
  ASSERT_TRUE(testing::add_synthetic_layout_model(*cache, config, testing::tiny_layout_preprocessor(), 13));
  auto files = cached_hf_files(cache->cache_dir());
  const auto config_path = files(kRepository, kConfigFile).value();
  const auto weights_path = files(kRepository, kWeightsFile).value();
  const at::Tensor pixels = ml::testing::synthetic_tensor({"pixel_values", {2, 3, 64, 64}}, 3, 1.0f);
  const auto dir = cache->cache_dir();
  ASSERT_TRUE(ml::testing::write_safetensors(dir / "forward_input.safetensors",
                                             {ml::testing::tensor_bytes("pixel_values", pixels)}));
  // With --forward the script reads the model's own configuration file, not the one config_json
  // writes for the test above.
  const std::string command = fmt::format(
      "/usr/bin/python3 '{}/ml/tests/ref/pp_doclayout_v3_ref.py' --forward '{}' '{}' '{}' '{}'", VELUMI_SOURCE_DIR,
      config_path.string(), weights_path.string(), (dir / "forward_input.safetensors").string(),
      (dir / "forward_output.safetensors").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto reference = SafetensorsFile::open(dir / "forward_output.safetensors");
  ASSERT_TRUE(reference) << reference.error().to_string();
  auto expected = [&](const std::string& name) { return reference->fetch(name, nullptr).value_or(at::Tensor()); };

  auto store = WeightStore::open_safetensors(weights_path, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store);
  auto net = PPDocLayoutV3Network::load(*store, config);
  ASSERT_TRUE(net) << net.error().to_string();
  TensorTrace trace;
  // Declared outside the block so that the outputs outlive the guard, which stops recording at the
  // closing brace.
  std::optional<PPDocLayoutV3Output> out;
  {
    TraceGuard guard(trace);
    auto result = net->forward(pixels);
    ASSERT_TRUE(result) << result.error().to_string();
    out = std::move(*result);
  }
  // Compared ahead of the outputs: if the two sides select other queries or order them
  // differently, it shows here and explains the mismatches that follow.
  EXPECT_LE(relative_error(trace.get("select.target"), expected("target")), 1e-4);
  EXPECT_LE(relative_error(trace.get("select.reference"), expected("reference")), 1e-4);
  EXPECT_LE(relative_error(out->logits, expected("logits")), 1e-4);
  EXPECT_LE(relative_error(out->boxes, expected("boxes")), 1e-4);
  EXPECT_LE(relative_error(out->masks, expected("masks")), 1e-4);
  // True strictly above the diagonal, 45 of the 100 query pairs. The mask broadcasts over both
  // pages.
  const at::Tensor upper = at::ones({10, 10}, at::kBool).triu(1);
  EXPECT_LE(relative_error(out->order_logits.masked_select(upper), expected("order_logits").masked_select(upper)), 1e-4);
  // The diagonal and the part below it must agree exactly. Kept apart from the comparison above,
  // because a large fill value there would raise the maximum that relative_error divides by and so
  // loosen the tolerance.
  EXPECT_TRUE(at::equal(out->order_logits.masked_select(~upper), expected("order_logits").masked_select(~upper)));
  EXPECT_EQ(out->logits.sizes(), (at::IntArrayRef{2, 10, 25}));
}

}  // namespace
}  // namespace velumi::ml::pp_doclayout_v3
