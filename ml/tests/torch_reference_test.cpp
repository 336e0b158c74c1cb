// The shared loaders against PyTorch: a tiny conv + batch norm + grouped
// convolution + layer norm built from synthetic weights in a temporary
// Hugging Face cache, compared with ref/conv_bn_ref.py on the same file.

#include <cstdlib>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/layers/conv.h"
#include "ml/common/layers/conv_bn.h"
#include "ml/common/layers/layer_norm.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/common/trace.h"
#include "ml/common/weights/safetensors_file.h"
#include "runtime/hf_cache.h"

namespace velumi::ml {
namespace {

// Loaded twice in the test: first from a recording backend, to learn which tensors it asks for,
// then from the file written with those shapes.
struct TinyNet {
  ConvBn cv1;
  Conv2d head;
  LayerNorm ln;

  static Result<TinyNet> load(const WeightStore& weights, std::int64_t width) {
    TinyNet net;
    net.cv1 = VELUMI_TRY_VALUE(load_conv_bn(weights.at("cv1"), 3, 8, 3, 1));
    // With 2 groups each output channel sees 8 / 2 = 4 input channels, so the kernel is 4x4x3x3
    // and not 4x8x3x3.
    net.head = VELUMI_TRY_VALUE(load_conv2d(8, 4, 3, {.padding = 1, .stride = 2, .groups = 2}, weights.at("head")));
    // The norm runs over the last dimension, so width must equal the width of head's output.
    net.ln = VELUMI_TRY_VALUE(load_layer_norm(width, 1e-6, weights.at("ln")));
    return net;
  }

  at::Tensor forward(const at::Tensor& x) const {
    at::Tensor cur = cv1.forward(x);
    trace(cur, "conv_bn");
    cur = head.forward(cur);
    trace(cur, "head");
    return ln.forward(cur);
  }
};

TEST(TorchReference, SharedLoadersMatchPyTorch) {
  at::NoGradGuard no_grad;
  constexpr std::int64_t kSize = 9, kWidth = 5;  // head output is (9 + 2 - 3) / 2 + 1 = 5 wide

  // The names and shapes come from the loaders themselves.
  auto recording = std::make_shared<testing::RecordingWeights>();
  ASSERT_TRUE(TinyNet::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), kWidth));
  auto shapes = recording->requested_shapes();
  // The file below holds just these tensors, so the count catches a loader that stops asking for
  // one.
  EXPECT_EQ(shapes.size(), 9u);

  auto cache = testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  ASSERT_TRUE(cache->add_synthetic_safetensors("velumi/tiny", "model.safetensors", shapes, {.seed = 11}));
  auto weights_path = runtime::find_cached_hf_file(cache->cache_dir(), "velumi/tiny", "model.safetensors");
  ASSERT_TRUE(weights_path);

  at::Tensor x = testing::synthetic_tensor({"input", {1, 3, kSize, kSize}}, 3, 1.0f);
  auto input_path = cache->cache_dir() / "input.safetensors";
  auto output_path = cache->cache_dir() / "output.safetensors";
  ASSERT_TRUE(testing::write_safetensors(input_path, {testing::tensor_bytes("input", x)}));

  std::string command = fmt::format("/usr/bin/python3 '{}/ml/tests/ref/conv_bn_ref.py' '{}' '{}' '{}'",
                                    VELUMI_SOURCE_DIR, weights_path->string(), input_path.string(),
                                    output_path.string());
  // std::system waits for the script to end, so its output is complete before it is opened below.
  // A non-zero status stops the test and prints the command to run by hand.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto reference = SafetensorsFile::open(output_path);
  ASSERT_TRUE(reference) << reference.error().to_string();

  auto store = WeightStore::open_safetensors(*weights_path, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store);
  auto net = TinyNet::load(*store, kWidth);
  ASSERT_TRUE(net) << net.error().to_string();
  // This variable hides the function trace() in the test body only; TinyNet::forward still calls
  // the function.
  TensorTrace trace;
  at::Tensor out;
  {
    // The guard must be alive during forward, or nothing is recorded. out is declared outside the
    // block because it is compared later.
    TraceGuard guard(trace);
    out = net->forward(x);
  }
  EXPECT_EQ(trace.names(), (std::vector<std::string>{"conv_bn", "head"}));
  // Comparing the first stage on its own shows whether a difference starts there or later. The
  // allowed gap is 1e-5 + 1e-4 * |reference|, so 2.1e-4 for a value of 2.
  EXPECT_TRUE(at::allclose(trace.get("conv_bn"), *reference->fetch("conv_bn", nullptr), 1e-4, 1e-5));
  EXPECT_TRUE(at::allclose(out, *reference->fetch("out", nullptr), 1e-4, 1e-4));
}

}  // namespace
}  // namespace velumi::ml
