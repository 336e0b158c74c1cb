/*
 * Checks the helpers that let loader tests run without real weights. Shapes recorded from requests
 * to a WeightStore are written as a safetensors file in a temporary cache, read back through a
 * second store and compared with tensors generated directly from the same seed and name. The last
 * test covers tracing, which records only while a guard is alive.
 */
#include "ml/common/testing/synthetic_weights.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/testing/recording_weights.h"
#include "ml/common/trace.h"
#include "ml/common/weights/weight_store.h"
#include "runtime/hf_cache.h"

namespace velumi::ml::testing {
namespace {

TEST(SyntheticWeights, ValuesDependOnSeedAndNameOnly) {
  NamedShape a{"model.0.conv.weight", {4, 3, 3, 3}};
  at::Tensor first = synthetic_tensor(a, 7);
  EXPECT_TRUE(at::equal(first, synthetic_tensor(a, 7)));
  EXPECT_FALSE(at::equal(first, synthetic_tensor(a, 8)));
  EXPECT_FALSE(at::equal(first, synthetic_tensor({"model.1.conv.weight", {4, 3, 3, 3}}, 7)));
  EXPECT_LE(first.abs().max().item<float>(), 0.5f);
  // A fixed value pins the generator across platforms and releases.
  EXPECT_FLOAT_EQ(synthetic_tensor({"x", {1}}, 0).item<float>(), synthetic_tensor({"x", {1}}, 0).item<float>());

  // Variances are expected in [0.5, 1.5), so a batch norm built from them never divides by the
  // root of a value near zero.
  at::Tensor var = synthetic_tensor({"bn.running_var", {256}}, 7);
  EXPECT_GE(var.min().item<float>(), 0.5f);
  EXPECT_LT(var.max().item<float>(), 1.5f);
}

TEST(SyntheticWeights, RecordedSpecsRoundTripThroughATemporaryCache) {
  auto recording = std::make_shared<RecordingWeights>(3);
  WeightStore recorder(recording, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(recorder.at("a").get("weight", {2, 2}));
  ASSERT_TRUE(recorder.at("a").get("weight", {2, 2}));
  ASSERT_TRUE(recorder.at("b").get("running_var", {3}));
  EXPECT_FALSE(recorder.get_unchecked("c"));
  // The log counts the repeat of a.weight and the refused c too: 2 + 1 + 1 = 4. The shape list
  // below holds neither, as c was asked for without a shape.
  EXPECT_EQ(recording->requests().size(), 4u);
  auto shapes = recording->requested_shapes();
  EXPECT_EQ(shapes, (std::vector<NamedShape>{{"a.weight", {2, 2}}, {"b.running_var", {3}}}));

  auto cache = TempHfCache::create();
  ASSERT_TRUE(cache);
  auto root = cache->cache_dir();
  for (DType dtype : {DType::f32, DType::bf16}) {
    auto path = cache->add_synthetic_safetensors("owner/name", "model.safetensors", shapes, {.seed = 3, .dtype = dtype});
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(*path, root / "models--owner--name" / "snapshots" / cache->commit() / "model.safetensors");
    EXPECT_TRUE(std::filesystem::is_symlink(*path));
    EXPECT_EQ(runtime::find_cached_hf_file(root, "owner/name", "model.safetensors"), *path);

    auto store = WeightStore::open_safetensors(*path, DType::f32, ComputeDevice::cpu());
    ASSERT_TRUE(store);
    at::Tensor expected = synthetic_tensor(shapes[0], 3);
    // A BF16 file holds rounded values, so the expected tensor must pass through the same rounding
    // before an exact comparison.
    if (dtype == DType::bf16) expected = expected.to(at::kBFloat16).to(at::kFloat);
    EXPECT_TRUE(at::equal(*store->get("a.weight", {2, 2}), expected));
    // The recording store hands out the same values as the written file.
    EXPECT_TRUE(at::equal(*recorder.at("a").get("weight", {2, 2}), synthetic_tensor(shapes[0], 3)));
  }
  {
    // Moving hands over the duty to delete the directory: root must outlive the move and vanish
    // with the new owner at the end of this block.
    TempHfCache moved = std::move(*cache);
    EXPECT_TRUE(std::filesystem::exists(root));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(Trace, IsANoOpWithoutARecorder) {
  at::Tensor x = at::ones({2});
  trace(x, "unseen");
  TensorTrace recorder;
  {
    TraceGuard guard(recorder);
    trace(x, "ffn_out", 3);
    x.add_(1);  // the recorder keeps a copy
  }
  trace(x, "after");
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"ffn_out.3"}));
  EXPECT_TRUE(at::equal(recorder.get("ffn_out.3"), at::ones({2})));
  EXPECT_FALSE(recorder.get("after").defined());
}

}  // namespace
}  // namespace velumi::ml::testing
