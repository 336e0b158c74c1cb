// The quantised weight store over GGUF files written by the test, the choice
// of dense or quantised linear maps, and the precision guard.

#include <filesystem>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/quant/precision_guard.h"
#include "ml/common/quant/quant_store.h"
#include "ml/common/testing/gguf_writer.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/tests/support/gguf_fixture.h"

namespace velumi::ml {
namespace {

// Writes a four-tensor GGUF model to disk, opens it through QuantStore, and checks the names,
// shapes, types and error texts that come back. Weights fetched from the store are then built into
// QuantLinear to see which become dense and which stay quantised. The store tests share
// model_tensors and the fixture's write, so their expected numbers depend on the values set there.
// The precision tests need no file: they build tensors in memory and check which type an operation
// is given and which type the caller gets back.
std::vector<std::uint8_t> bytes_of(const at::Tensor& t) {
  // A strided view need not lie in memory in element order, so the bytes are taken from a
  // contiguous tensor. Holding it in c keeps the storage alive while the vector copies it.
  at::Tensor c = t.contiguous();
  auto* p = static_cast<const std::uint8_t*>(c.data_ptr());
  return {p, p + c.nbytes()};
}

// One small model: an F32 matrix, an F16 matrix, a [6, 1] F32 tensor and a
// Q8_0 matrix of 2 × 32.
std::vector<testing::GgufTensorBytes> model_tensors() {
  // Each row is one 34-byte block: a half-float scale, set to 1.0 below, then 32 signed bytes.
  std::vector<std::uint8_t> q8(2 * 34, 0);
  for (int row = 0; row < 2; ++row) {
    std::uint16_t one = 0x3C00;
    std::memcpy(q8.data() + row * 34, &one, 2);
    // Row 0 holds 0 to 31 and row 1 holds -16 to 15, with negative values wrapping to their two's
    // complement byte. Later tests rely on the row sums, 496 and -16.
    for (int e = 0; e < 32; ++e) q8[row * 34 + 2 + e] = static_cast<std::uint8_t>(e - row * 16);
  }
  return {
      {"double_blocks.0.img_attn.qkv.weight", 0, {3, 4}, bytes_of(at::arange(12, at::kFloat).reshape({3, 4}))},
      {"final.weight", 1, {2, 4}, bytes_of(at::linspace(-1, 1, 8).to(at::kHalf))},
      {"norm.scale", 0, {6, 1}, bytes_of(at::ones({6, 1}))},
      {"proj.weight", 8, {2, 32}, q8},
  };
}

class QuantStoreTest : public testing::GgufFileTest {
 protected:
  std::filesystem::path write(std::uint32_t version) {
    // The version is part of the file name, so files of different versions do not overwrite each
    // other.
    return write_file(fmt::format("model-v{}.gguf", version), model_tensors(), version,
                      {{"general.architecture", "flux"}});
  }
};

TEST_F(QuantStoreTest, VersionsOneToThreeReadAlike) {
  std::optional<at::Tensor> first;
  for (std::uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    auto store = QuantStore::open(write(version), ComputeDevice::cpu());
    ASSERT_TRUE(store) << store.error().to_string();
    auto weight = store->get("final.weight", {2, 4});
    ASSERT_TRUE(weight) << weight.error().to_string();
    EXPECT_EQ((*weight)->data.scalar_type(), at::kHalf);
    auto proj = store->get("proj.weight", {2, 32});
    ASSERT_TRUE(proj);
    EXPECT_TRUE((*proj)->is_quantized());
    // The shape asked for counts elements, but the data tensor counts bytes: 32 elements per row
    // are stored as 34.
    EXPECT_EQ((*proj)->data.sizes(), (at::IntArrayRef{2, 34}));
    at::Tensor expanded = *expand_to_f32(**proj, ComputeDevice::cpu());
    // The first version read becomes the reference for the later ones; the fixed value below ties
    // that reference to what was written.
    if (!first) first = expanded;
    EXPECT_TRUE(at::equal(expanded, *first));
    EXPECT_EQ(expanded[1][0].item<float>(), -16.0f);
  }
  auto bytes = testing::encode_gguf(model_tensors(), 4);
  auto four = GgufFile::from_bytes(bytes);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().to_string(), "gguf: unsupported magic/version GGUF/4");
}

TEST_F(QuantStoreTest, NamesPathsAndMessages) {
  auto root = QuantStore::open(write(3), ComputeDevice::cpu());
  ASSERT_TRUE(root);
  // Each push adds one name segment, with a number becoming its decimal text. The root keeps its
  // own empty prefix, as the full-name lookup below shows.
  const QuantStore qkv = root->push("double_blocks").push(std::uint64_t{0}).push("img_attn").push("qkv");
  EXPECT_EQ(qkv.full_name("weight"), "double_blocks.0.img_attn.qkv.weight");
  EXPECT_TRUE(qkv.get("weight", {3, 4}));
  EXPECT_TRUE(root->get("double_blocks.0.img_attn.qkv.weight", {3, 4}));
  EXPECT_EQ(root->push(12).full_name("a.b"), "12.a.b");
  // Contains takes the key as it is.
  EXPECT_TRUE(qkv.contains("norm.scale"));
  // The bare key is not in the file, and contains does not add the prefix as get does.
  EXPECT_FALSE(qkv.contains("weight"));

  struct Case {
    QuantStore store;
    std::string name;
    Shape shape;
    std::string message;
  };
  // The messages differ in the name they quote: a shape mismatch gives the name as the caller
  // passed it, a missing tensor the full name with its prefix.
  const std::vector<Case> cases{
      {root->push("norm"), "scale", {6}, "shape mismatch for scale, got [6, 1], expected [6]"},
      {qkv, "weight", {4, 3}, "shape mismatch for weight, got [3, 4], expected [4, 3]"},
      {qkv, "bias", {3}, "cannot find tensor double_blocks.0.img_attn.qkv.bias"},
  };
  for (const Case& c : cases) {
    auto result = c.store.get(c.name, c.shape);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().to_string(), c.message);
  }
  auto unchecked = root->get_unchecked("final.weight");
  ASSERT_TRUE(unchecked);
  EXPECT_EQ((*unchecked)->shape, (Shape{2, 4}));
  EXPECT_EQ(root->get_unchecked("nothing.weight").error().to_string(), "cannot find tensor nothing.weight");
}

TEST_F(QuantStoreTest, FloatMatricesBecomeDenseOthersStayQuantised) {
  auto root = QuantStore::open(write(3), ComputeDevice::cpu());
  ASSERT_TRUE(root);
  auto dense = QuantLinear::build(*root->get("final.weight", {2, 4}), ComputeDevice::cpu());
  ASSERT_TRUE(dense);
  EXPECT_FALSE(dense->is_quantized());
  auto quantized = QuantLinear::build(*root->get("proj.weight", {2, 32}), ComputeDevice::cpu());
  ASSERT_TRUE(quantized);
  EXPECT_TRUE(quantized->is_quantized());

  at::Tensor x = at::ones({1, 4});
  // With an input of ones each output is a row sum. The expected weights pass through half
  // precision first so that they carry the same rounding as the stored ones.
  EXPECT_TRUE(at::allclose(*dense->forward(x), at::linspace(-1, 1, 8).to(at::kHalf).to(at::kFloat).reshape({2, 4}).sum(1).unsqueeze(0)));
  // The sums are small whole numbers and the scale is 1.0, so exact equality holds.
  EXPECT_TRUE(at::equal(*quantized->forward(at::ones({32})), at::tensor({496.0f, -16.0f})));

  // One row of a single 256-element block in 84 bytes. The type is known to ggml_type_info but has
  // no decoder, so build must refuse it before any multiplication.
  auto q2k = std::make_shared<const QuantTensor>(QuantTensor{*ggml_type_info(10), {1, 256}, at::zeros({1, 84}, at::kByte)});
  auto refused = QuantLinear::build(q2k, ComputeDevice::cpu());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "cannot multiply by GGUF tensors of type Q2_K");
}

TEST(PrecisionGuard, PlanDependsOnDeviceAndType) {
  struct Case {
    ComputeDevice device;
    at::ScalarType input;
    at::ScalarType seen;    // what the operation is given
    at::ScalarType result;  // what the caller gets
  };
  const std::vector<Case> cases{
      {ComputeDevice::simulated_cuda(), at::kBFloat16, at::kFloat, at::kBFloat16},
      {ComputeDevice::simulated_cuda(), at::kHalf, at::kFloat, at::kHalf},
      {ComputeDevice::simulated_cuda(), at::kFloat, at::kFloat, at::kFloat},
      {ComputeDevice::cpu(), at::kBFloat16, at::kBFloat16, at::kBFloat16},
      {ComputeDevice::cpu(), at::kFloat, at::kFloat, at::kFloat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.to_string() + " " + c10::toString(c.input));
    // No case expects kByte, so a guard that never called the operation would fail the check on
    // seen.
    at::ScalarType seen = at::kByte;
    auto result = guarded(c.device, at::ones({2, 3}, c.input), [&](const at::Tensor& x) -> Result<at::Tensor> {
      seen = x.scalar_type();
      // The operation returns F32 whatever it is given, so a bf16 or half result shows that the
      // guard converted back to the input's type. That holds on the CPU too, where the input
      // itself is passed on unchanged.
      return x.to(at::kFloat) * 3;  // an operation whose result is F32
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(result->scalar_type(), c.result);
  }
  // The guard must hand on the operation's error as it is instead of trying to convert a result
  // that does not exist.
  auto failed = guarded(ComputeDevice::simulated_cuda(), at::ones({2}, at::kBFloat16),
                        [](const at::Tensor&) -> Result<at::Tensor> { return fail("broken"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "broken");
}

TEST(PrecisionGuard, SimulatedCudaComputesLinearAndNormsInF32) {
  const auto cuda = ComputeDevice::simulated_cuda();
  at::Tensor w = at::randn({5, 8});
  auto weight = std::make_shared<const QuantTensor>(QuantTensor{*ggml_type_info(0), {5, 8}, w});
  auto linear = QuantLinear::build(weight, cuda);
  ASSERT_TRUE(linear);
  at::Tensor x = at::randn({3, 8}).to(at::kBFloat16);
  auto y = guarded_linear(*linear, x);
  ASSERT_TRUE(y) << y.error().to_string();
  EXPECT_EQ(y->scalar_type(), at::kBFloat16);
  // Exact equality is meant: widen to F32, multiply, and round to bf16 once at the end.
  // Multiplying in bf16 would generally round differently.
  EXPECT_TRUE(at::equal(*y, at::matmul(x.to(at::kFloat), w.t()).to(at::kBFloat16)));
  // On the CPU the bf16 input reaches the F32 matrix unchanged, and the
  // engine refuses the mixed product.
  auto cpu_linear = QuantLinear::build(weight, ComputeDevice::cpu());
  EXPECT_FALSE(guarded_linear(*cpu_linear, x));

  RmsNorm rms{at::rand({8}) + 0.5, 1e-6};
  auto normed = guarded_rms_norm(rms, x, cuda);
  ASSERT_TRUE(normed);
  at::Tensor xf = x.to(at::kFloat);
  // Here epsilon is added to the mean square before the reciprocal root is taken, and the weight
  // multiplies the F32 result before the one rounding to bf16.
  EXPECT_TRUE(at::equal(*normed, (xf * at::rsqrt(xf.pow(2).mean(-1, true) + 1e-6) * rms.weight).to(at::kBFloat16)));
  GuardedLayerNorm ln{at::rand({8}), std::nullopt, 1e-6};
  auto layer = guarded_layer_norm(ln, x, cuda);
  ASSERT_TRUE(layer);
  EXPECT_TRUE(at::equal(*layer, at::layer_norm(xf, {8}, *ln.weight, {}, 1e-6).to(at::kBFloat16)));
}

}  // namespace
}  // namespace velumi::ml
