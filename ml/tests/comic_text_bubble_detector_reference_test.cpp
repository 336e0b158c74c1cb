// The comic text and bubble detector's whole network, tiny, against the
// PyTorch forward of ref/rtdetr_ref.py on the same "config.json" and
// "model.safetensors": a batch of two pages, the backbone stages, the fused
// encoder maps, the selected queries and the final logits and boxes.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "base/tests/missing_environment.h"
#include "ml/comic_text_bubble_detector/model_files.h"
#include "ml/comic_text_bubble_detector/network.h"
#include "ml/comic_text_bubble_detector/testing/synthetic_detector.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/common/trace.h"
#include "ml/model_files/model_file_source.h"
#include "ml/tests/support/torch_reference.h"

namespace velumi::ml::comic_text_bubble_detector {
namespace {

// Builds a tiny synthetic model in a temporary cache, then runs the same pixels through the Python
// reference script and through the C++ network loaded from the same two files. The reference
// tensors come back by name and are compared with the C++ trace in the order data flows: backbone,
// encoder, query selection, final outputs. Read the failures from the top, since the earliest
// mismatch is nearest the cause. The test is skipped where Python torch is not available.
TEST(ComicTextBubbleReference, WholeForwardMatchesPyTorch) {
  if (!ml::testing::python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << ml::testing::kNoPythonTorch;
  at::NoGradGuard no_grad;
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  const RTDetrV2Config config = testing::tiny_detector_config();
  ASSERT_TRUE(testing::add_synthetic_detector_model(*cache, config, testing::tiny_detector_preprocessor(), 17));
  const auto files = cached_hf_files(cache->cache_dir());
  const auto config_path = files(kRepository, kConfigFile).value();
  const auto weights_path = files(kRepository, kWeightsFile).value();
  const at::Tensor pixels = ml::testing::synthetic_tensor({"pixel_values", {2, 3, 64, 64}}, 5, 1.0f);
  const auto input = cache->cache_dir() / "input.safetensors";
  // The pixels travel to the script as a file, so both sides compute on the same values and
  // neither has to reproduce the other's random generator.
  ASSERT_TRUE(ml::testing::write_safetensors(input, {ml::testing::tensor_bytes("pixel_values", pixels)}));
  const auto reference = ml::testing::run_reference(
      "rtdetr_ref.py", {"--forward", config_path.string(), weights_path.string(), input.string()},
      cache->cache_dir() / "output.safetensors");
  ASSERT_TRUE(reference);

  auto store = WeightStore::open_safetensors(weights_path, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store);
  auto net = load_rtdetr_model(*store, config);
  ASSERT_TRUE(net) << net.error().to_string();
  TensorTrace trace;
  // Declared outside the block, as the trace is, so that both outlive the guard: the forward pass
  // alone runs under it, and the comparisons below read what was recorded.
  std::optional<RTDetrDecoderOutput> out;
  {
    TraceGuard guard(trace);
    auto result = net->forward(pixels);
    ASSERT_TRUE(result) << result.error().to_string();
    out = std::move(*result);
  }
  // Backbone stages count from 1 on both sides, the encoder levels below from 0; only the name
  // prefixes differ between the reference and the trace.
  for (int stage = 1; stage <= 4; ++stage)
    ml::testing::expect_close(*reference, fmt::format("stage{}", stage), trace.get(fmt::format("backbone.stage.{}", stage)));
  for (int level = 0; level < 3; ++level)
    ml::testing::expect_close(*reference, fmt::format("encoder.{}", level), trace.get(fmt::format("encoder.fused.{}", level)));
  ml::testing::expect_close(*reference, "target", trace.get("select.target"));
  ml::testing::expect_close(*reference, "reference", trace.get("select.reference"));
  ml::testing::expect_close(*reference, "logits", out->logits);
  ml::testing::expect_close(*reference, "boxes", out->boxes);
  // The leading 2 is the page count of the pixel batch. The shape is pinned here on its own, apart
  // from the comparison with the reference.
  EXPECT_EQ(out->logits.sizes(), (at::IntArrayRef{2, 10, 3}));
  // Four levels of 8², 4², 2² and the chained 1²: 85 positions.
  EXPECT_EQ(trace.get("decoder.sources").size(1), 85);
}

}  // namespace
}  // namespace velumi::ml::comic_text_bubble_detector
